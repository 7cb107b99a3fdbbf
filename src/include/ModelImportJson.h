// JSON model files read as JSON: an event (SAX) walk with RapidJSON over the
// file's text, parsed in place, so that white space, indentation and key
// order do not matter and no document tree is built.
//
// A reader describes the members it reads as a small schema of nodes (an
// object's member by its key, or an array's elements); every other member is
// skipped without being kept. Numbers reach the reader as their text, so
// that it converts them as the producer does. Duplicate keys of a member the
// reader reads are refused, since the producers' parsers disagree on which
// one wins.
#pragma once

#include <algorithm>
#include <cstdint>
#include <istream>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <sys/mman.h>

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include "ModelImportUtil.h"

namespace tree {
namespace import_json {

    // The line (from 1) of a byte offset of the stream, read again from its
    // start; for messages only.
    inline uint64_t line_at(std::istream& in, uint64_t offset)
    {
        in.clear();
        in.seekg(0);
        uint64_t line = 1;
        char     buf[1 << 12];
        while (offset > 0 && in) {
            in.read(buf, static_cast<std::streamsize>(std::min<uint64_t>(offset, sizeof buf)));
            const std::streamsize got = in.gcount();
            for (std::streamsize i = 0; i < got; i++)
                line += buf[i] == '\n';
            offset -= static_cast<uint64_t>(got);
            if (got == 0)
                break;
        }
        return line;
    }

    enum class kind_t { null, boolean, number, string };

    // Node 0 is the document's root value; IGNORED marks a skipped subtree.
    // Nodes a reader reads are below 64.
    constexpr int ROOT = 0, IGNORED = -1;

    struct member_t {
        int         parent; // node of the enclosing object or array
        const char* key;    // nullptr: the elements of an array
        int         node;
    };

    // The key of a node (of an array's elements: the array's), for messages.
    template <size_t N> const char* key_of(const member_t (&schema)[N], int node)
    {
        for (const member_t& m : schema)
            if (m.node == node)
                return m.key != nullptr ? m.key : key_of(schema, m.parent);
        return "document";
    }

    // The key of a node that an object holds (for a repeated key): an
    // object's member, also where the node is an array's elements elsewhere.
    template <size_t N> const char* member_key_of(const member_t (&schema)[N], int node)
    {
        for (const member_t& m : schema)
            if (m.node == node && m.key != nullptr)
                return m.key;
        return key_of(schema, node);
    }

    // A JSON number's text as an integer, all of it.
    template <class T> bool integer_text(const char* s, size_t len, T* v)
    {
        const char* stop = nullptr;
        return import_util::parse_integer(s, s + len, v, &stop) && stop == s + len;
    }

    // The SAX handler. The visitor gets, for every node of its schema:
    //   start(node, is_array) and end(node) around an object or array,
    //   value(node, kind, text, length) for a scalar (a boolean as "0"/"1"),
    //   repeated(node) for a second member of the same key (throws, or returns
    //   for a member whose every occurrence it checks).
    template <class Visitor>
    class Walker : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Walker<Visitor>> {
    public:
        Walker(Visitor& visitor, const member_t* schema, size_t size)
            : v_(visitor)
            , schema_(schema)
            , size_(size)
        {
        }

        bool StartObject() { return open(false); }
        bool StartArray() { return open(true); }
        bool EndObject(rapidjson::SizeType) { return close(); }
        bool EndArray(rapidjson::SizeType) { return close(); }
        bool Key(const char* s, rapidjson::SizeType len, bool)
        {
            frame_t& f = stack_.back();
            key_       = f.node == IGNORED ? IGNORED : lookup(f.node, s, len);
            if (key_ != IGNORED) {
                const uint64_t bit = uint64_t(1) << key_;
                if (f.seen & bit)
                    v_.repeated(key_);
                f.seen |= bit;
            }
            return true;
        }
        bool Null() { return scalar(kind_t::null, "", 0); }
        bool Bool(bool b) { return scalar(kind_t::boolean, b ? "1" : "0", 1); }
        bool RawNumber(const char* s, rapidjson::SizeType len, bool) { return scalar(kind_t::number, s, len); }
        bool String(const char* s, rapidjson::SizeType len, bool) { return scalar(kind_t::string, s, len); }

    private:
        struct frame_t {
            int      node;
            bool     array;
            int      element; // node of the elements, for an array
            uint64_t seen;    // keys met, for an object
        };

        int lookup(int parent, const char* key, size_t len) const
        {
            for (size_t i = 0; i < size_; i++) {
                const member_t& m = schema_[i];
                if (m.parent != parent)
                    continue;
                // A key may hold a NUL ("\u0000"): compared by its length.
                if (key == nullptr ? m.key == nullptr
                                   : m.key != nullptr && std::string_view(m.key) == std::string_view(key, len))
                    return m.node;
            }
            return IGNORED;
        }
        // The node of the value that comes next.
        int next() const
        {
            if (stack_.empty())
                return ROOT;
            const frame_t& f = stack_.back();
            return f.array ? f.element : key_;
        }
        bool open(bool array)
        {
            const int node = next();
            stack_.push_back({ node, array, array && node != IGNORED ? lookup(node, nullptr, 0) : IGNORED, 0 });
            if (node != IGNORED)
                v_.start(node, array);
            return true;
        }
        bool close()
        {
            const int node = stack_.back().node;
            stack_.pop_back();
            if (node != IGNORED)
                v_.end(node);
            return true;
        }
        bool scalar(kind_t kind, const char* s, size_t len)
        {
            const int node = next();
            if (node != IGNORED)
                v_.value(node, kind, s, len);
            return true;
        }

        Visitor&             v_;
        const member_t*      schema_;
        size_t               size_;
        std::vector<frame_t> stack_;
        int                  key_ = IGNORED; // node of the last key
    };

    // The whole file as one writable, '\0'-terminated block for the in-situ
    // parse. The block is mapped apart from the heap: freed through malloc,
    // a block this large would raise malloc's mapping and trim thresholds
    // for the rest of the process, which then keeps more memory.
    class FileText {
    public:
        FileText(const FileText&)            = delete;
        FileText& operator=(const FileText&) = delete;
        explicit FileText(std::istream& in)
        {
            in.seekg(0, std::ios::end);
            const std::streamoff n = in.tellg();
            in.seekg(0);
            if (n < 0 || !in)
                throw std::runtime_error("could not read the model file");
            size_ = static_cast<size_t>(n) + 1;
            void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED)
                throw std::bad_alloc();
            text_ = static_cast<char*>(p);
            in.read(text_, n);
            text_[in.gcount()] = '\0';
        }
        ~FileText() { munmap(text_, size_); }
        char* data() { return text_; }

    private:
        char*  text_ = nullptr;
        size_t size_ = 0;
    };

    // Walks the whole document in the stream (read into memory and parsed
    // in place); a document that is not JSON ends in fail(message), which
    // must throw. NaN and Infinity are taken as numbers, as the producers'
    // own writers and Python's json module write them. *where, when given,
    // points to the parse position during the walk (for the offsets of
    // messages).
    template <class Visitor, class Fail>
    void walk(std::istream& in, Visitor& visitor, const member_t* schema, size_t size, Fail fail,
              rapidjson::InsituStringStream** where = nullptr)
    {
        constexpr unsigned flags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag
            | rapidjson::kParseNanAndInfFlag | rapidjson::kParseInsituFlag;
        FileText                      text(in);
        rapidjson::InsituStringStream stream(text.data());
        if (where != nullptr)
            *where = &stream;
        Walker<Visitor>              walker(visitor, schema, size);
        rapidjson::Reader            reader;
        const rapidjson::ParseResult r = reader.Parse<flags>(stream, walker);
        if (r.IsError())
            fail(std::string("malformed JSON (") + rapidjson::GetParseError_En(r.Code()) + ") in line "
                 + std::to_string(line_at(in, r.Offset())));
    }

} // namespace import_json
} // namespace tree

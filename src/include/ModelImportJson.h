// JSON model files read as JSON: a streaming (SAX) walk with RapidJSON over
// the file, so that white space, indentation and key order do not matter.
//
// A reader describes the members it reads as a small schema of nodes (an
// object's member by its key, or an array's elements); every other member is
// skipped without being kept. Numbers reach the reader as their text, so
// that it converts them as the producer does. Duplicate keys of a member the
// reader reads are refused, since the producers' parsers disagree on which
// one wins.
#pragma once

#include <cstdint>
#include <cstring>
#include <istream>
#include <string>
#include <vector>

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

namespace tree {
namespace import_json {

    // A RapidJSON input stream over an std::istream, read in chunks; counts
    // lines for messages. (Only the reading half of the stream concept.)
    class ChunkedStream {
    public:
        typedef char Ch;

        ChunkedStream(const ChunkedStream&)            = delete;
        ChunkedStream& operator=(const ChunkedStream&) = delete;
        explicit ChunkedStream(std::istream& in)
            : in_(in)
            , buf_(size_t(1) << 16)
            , p_(buf_.data())
            , e_(buf_.data())
        {
            fill();
        }
        Ch Peek() const { return p_ < e_ ? *p_ : '\0'; }
        Ch Take()
        {
            if (p_ >= e_)
                return '\0';
            const Ch c = *p_++;
            if (c == '\n')
                line_++;
            if (p_ == e_)
                fill();
            return c;
        }
        size_t   Tell() const { return static_cast<size_t>(consumed_ + static_cast<uint64_t>(p_ - buf_.data())); }
        uint64_t line() const { return line_; }

        Ch*    PutBegin() { return nullptr; }
        void   Put(Ch) { }
        void   Flush() { }
        size_t PutEnd(Ch*) { return 0; }

    private:
        void fill()
        {
            consumed_ += static_cast<uint64_t>(p_ - buf_.data());
            in_.read(buf_.data(), static_cast<std::streamsize>(buf_.size()));
            p_ = buf_.data();
            e_ = p_ + in_.gcount();
        }

        std::istream&     in_;
        std::vector<char> buf_;
        const char*       p_;
        const char*       e_;
        uint64_t          consumed_ = 0;
        uint64_t          line_     = 1;
    };

    enum class kind_t { null, boolean, number, string };

    // Node 0 is the document's root value; IGNORED marks a skipped subtree.
    // Nodes a reader reads are below 64.
    constexpr int ROOT = 0, IGNORED = -1;

    struct member_t {
        int         parent; // node of the enclosing object or array
        const char* key;    // nullptr: the elements of an array
        int         node;
    };

    // The SAX handler. The visitor gets, for every node of its schema:
    //   start(node, is_array) and end(node) around an object or array,
    //   value(node, kind, text, length) for a scalar (a boolean as "0"/"1"),
    //   repeated(node) for a second member of the same key (must throw).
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
                if (key == nullptr ? m.key == nullptr
                                   : m.key != nullptr && std::strncmp(m.key, key, len) == 0 && m.key[len] == '\0')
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

    // Walks the whole document in the stream; a document that is not JSON
    // ends in fail(message), which must throw. NaN and Infinity are taken as
    // numbers, as the producers' own writers and Python's json module write
    // them. *where, when given, points to the stream during the walk (for
    // the line numbers of messages).
    template <class Visitor, class Fail>
    void walk(std::istream& in, Visitor& visitor, const member_t* schema, size_t size, Fail fail,
              const ChunkedStream** where = nullptr)
    {
        constexpr unsigned flags
            = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseNanAndInfFlag;
        ChunkedStream         stream(in);
        if (where != nullptr)
            *where = &stream;
        Walker<Visitor>       walker(visitor, schema, size);
        rapidjson::Reader     reader;
        const rapidjson::ParseResult r = reader.Parse<flags>(stream, walker);
        if (r.IsError())
            fail(std::string("malformed JSON (") + rapidjson::GetParseError_En(r.Code()) + ") in line "
                 + std::to_string(stream.line()));
    }

} // namespace import_json
} // namespace tree

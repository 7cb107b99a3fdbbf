/*
 * Builds a Pipeline from a JSON description, read either from a file or from the text after the
 * JSON_STRING marker, and then runs it over a dataset. import clears the pipeline, parses the
 * whole document and reads data_schema into schema_. It then walks every group of "transformers"
 * and every step in each group, checks the kind of each member, and hands the step to one getter
 * per type name. Each getter fills that transformer's Params, adds the step's column set and
 * appends a heap-allocated transformer to transformers_, which the pipeline owns and frees in
 * clear. transform later runs those transformers in the same order and converts the dataset to
 * dense form.
 */
#include "Pipeline.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/filereadstream.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace dravik {

// Compared byte for byte and case-sensitively against the start of the description. A description
// that is exactly this marker leaves empty JSON text, which fails to parse.
const std::string JSON_STRING = "dravik-pipeline::inline-json-description-follows:";

namespace {

    // Iterative parsing keeps deeply nested input off the call stack. (The
    // full-precision number path of RapidJSON 1.1 misreads long zeros such as
    // 0.000...0, so numbers take the default path, within an ulp of a double.)
    constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag;

    using Value = rapidjson::Value;

    // The member's value, or nullptr when the object has no such member.
    const Value* member(const Value& object, const char* name)
    {
        // FindMember searches the members from the first one on, so if a name is repeated in an
        // object, the first occurrence is the one used.
        auto it = object.FindMember(name);
        return it == object.MemberEnd() ? nullptr : &it->value;
    }

    // Built from pointer and length, so a JSON string holding an escaped NUL keeps every character
    // after it.
    std::string text_of(const Value& v) { return std::string(v.GetString(), v.GetStringLength()); }

    // The JSON text of a value up to a little past `limit` characters. Each level of
    // nesting writes a character first, so deep input stops at the limit, not the stack.
    void json_text(const Value& v, std::string& out, size_t limit)
    {
        // Containers are written by hand, one recursive call per element; only scalars go through
        // the Writer. In an array of many numbers, elements stop being added once out passes the
        // limit, but the closing bracket is still appended.
        if (v.IsArray() || v.IsObject()) {
            out += v.IsArray() ? '[' : '{';
            bool first = true;
            auto item  = [&](const Value* name, const Value& value) {
                // The check runs before each element, not inside a scalar write, so one long
                // scalar, such as a 1000-character string, is written whole and can overshoot the
                // limit by its full length.
                if (out.size() > limit)
                    return;
                if (!first)
                    out += ',';
                first = false;
                if (name != nullptr) {
                    json_text(*name, out, limit);
                    out += ':';
                }
                json_text(value, out, limit);
            };
            if (v.IsArray())
                for (const Value& e : v.GetArray())
                    item(nullptr, e);
            else
                for (auto m = v.MemberBegin(); m != v.MemberEnd(); ++m)
                    item(&m->name, m->value);
            out += v.IsArray() ? ']' : '}';
            return;
        }
        // A scalar goes through RapidJSON's Writer, so strings get JSON quoting and escaping and
        // numbers get their JSON spelling.
        rapidjson::StringBuffer                    buf;
        rapidjson::Writer<rapidjson::StringBuffer> w(buf);
        v.Accept(w); // a scalar: no recursion
        out.append(buf.GetString(), buf.GetSize());
    }

    // A value as a message names it: its kind and its JSON text, cut short.
    std::string describe(const Value& v)
    {
        std::string text;
        json_text(v, text, 40);
        // Text over 40 characters keeps its first 37 bytes and gains "...", 40 characters in all.
        // A 60-character JSON text is cut the same way.
        if (text.size() > 40) {
            size_t cut = 37;
            // Bytes of the form 10xxxxxx continue a UTF-8 character. Backing up over them makes
            // the cut fall before a lead byte: if a two-byte character starts at byte 36, the cut
            // moves to 36 and that character is dropped whole.
            while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
                cut--; // not inside a UTF-8 character
            text = text.substr(0, cut) + "...";
        }
        // null gets neither a kind word nor text, since its JSON text would only repeat the word.
        if (v.IsNull())
            return "null";
        const char* kind = v.IsBool() ? "the boolean "
            : v.IsNumber()            ? "the number "
            : v.IsString()            ? "the string "
            : v.IsArray()             ? "the array "
                                      : "the object ";
        return kind + text;
    }

    // Why a member cannot be taken: it is missing, or of another kind.
    std::string why_not(const Value* v, const std::string& name, const char* wanted)
    {
        // Gives messages such as "data is missing" or "data must be an object, not the array
        // [1,2]".
        if (v == nullptr)
            return name + " is missing";
        return name + " must be " + wanted + ", not " + describe(*v);
    }

    // A column number: a JSON integer from 0 to 4294967295.
    bool column_number(const Value& v, uint32_t& out)
    {
        // IsUint holds only for integers from 0 to 4294967295, so -1, 1.5 and 4294967296 are
        // refused here and the caller reports the entry.
        if (!v.IsUint())
            return false;
        out = v.GetUint();
        return true;
    }

    [[noreturn]] void parse_failure(const rapidjson::Document& doc)
    {
        // The offset counts bytes of the text that was parsed, which for inline input starts after
        // the JSON_STRING prefix.
        throw std::runtime_error(std::string("Could not parse a pipeline in Json file: ")
                                 + rapidjson::GetParseError_En(doc.GetParseError()) + " (at byte "
                                 + std::to_string(doc.GetErrorOffset()) + ")");
    }

    // The array `name` of the step's "data" object: one list per column.
    const Value& data_lists(const Value& step, const char* name, const std::string& failure)
    {
        // Both a missing member and one of the wrong kind are named through why_not after the
        // caller's prefix, e.g. "Could not parse bin_edges in KBinsDiscretizer: bin_edges in data
        // is missing".
        const Value* data = member(step, "data");
        if (data == nullptr || !data->IsObject())
            throw std::runtime_error(failure + ": " + why_not(data, "data", "an object"));
        const Value* lists = member(*data, name);
        if (lists == nullptr || !lists->IsArray())
            throw std::runtime_error(failure + ": "
                                     + why_not(lists, std::string(name) + " in data", "an array of lists"));
        // The reference points into the parsed document, so it is only usable while import's doc
        // is alive, which holds for every getter call.
        return *lists;
    }

    // The pointer is stored before ownership is released. If push_back throws, the unique_ptr
    // still owns t and deletes it. After the release, clear is the only place the transformer is
    // deleted.
    template <class T> void append(std::vector<Transformer*>& list, std::unique_ptr<T> t)
    {
        list.push_back(t.get());
        t.release();
    }

    struct NamedFunction {
        const char* name;
        float (*fn)(float);
    };

    // Looked up in this order; computed in single precision. log1p is the
    // accurate one (1 + x is not formed first), as numpy's.
    const NamedFunction kFunctions[] = {
        { "log1p", [](float x) { return std::log1p(x); } },
        { "log10", [](float x) { return std::log10(x); } },
        { "log2", [](float x) { return std::log2(x); } },
        { "log", [](float x) { return std::log(x); } },
    };

} // namespace

Pipeline::~Pipeline() { clear(); }

// Deletes every transformer before emptying the list, so no pointer is left dangling. It also
// resets schema_, so each import starts from an empty pipeline.
void Pipeline::clear()
{
    for (Transformer* t : transformers_)
        delete t;
    transformers_.clear();
    schema_ = DataSchema();
}

// Returns a copy, so a later import does not change a schema that has already been handed out.
DataSchema Pipeline::get_schema() { return schema_; }

DenseDataset Pipeline::transform(AnyDataset& data)
{
    // Steps change the dataset in place, so calling transform twice on the same dataset applies
    // every step a second time before converting.
    for (Transformer* t : transformers_)
        t->transform(data);
    return data.convertToDenseDataset();
}

void Pipeline::import(std::string description)
{
    // Because clear runs first, an import that fails at step 2 of the first group keeps the schema
    // and the transformers of steps 0 and 1, and nothing from an earlier import.
    clear();
    rapidjson::Document doc;

    // A description that starts with the marker is inline JSON; anything else, even text that
    // looks like JSON, is opened as a file path.
    if (description.size() >= JSON_STRING.size() && description.compare(0, JSON_STRING.size(), JSON_STRING) == 0) {
        const std::string text = description.substr(JSON_STRING.size());
        // The parser reads a NUL byte as the end of the text and would ignore what follows.
        if (text.find('\0') != std::string::npos)
            throw std::runtime_error("Could not parse a pipeline in Json file: the text holds a NUL byte");
        doc.Parse<kParseFlags>(text.c_str());
    } else {
        // Opened in binary mode so the bytes reach the parser unchanged.
        FILE* fp = std::fopen(description.c_str(), "rb");
        if (fp == nullptr)
            throw std::runtime_error("could not open file " + description);
        bool trailing_nul = false;
        try {
            // A 64 KiB buffer that the stream refills as the parser consumes it, so a file of any
            // size is parsed without being read into memory whole.
            std::vector<char>         buffer(65536);
            rapidjson::FileReadStream is(fp, buffer.data(), buffer.size());
            doc.ParseStream<kParseFlags>(is);
            // Without kParseStopWhenDoneFlag, a successful parse ends only at a NUL after the root
            // value. That NUL is either the stream's end marker or a NUL byte inside the file, and
            // the Tell/Take check below tells the two apart.
            if (!doc.HasParseError()) {
                // A parse ends at the first NUL byte: stepping past it moves on only when it was not the end.
                const size_t at = is.Tell();
                is.Take();
                trailing_nul = is.Tell() != at;
            }
        } catch (const std::exception& e) {
            // Parsing can throw, e.g. std::bad_alloc. The file is closed before the error is
            // rethrown with its message, and closed again on the normal path below.
            std::fclose(fp);
            throw std::runtime_error(std::string("Reading and parsing the JSON doc stream failed, error: ") + e.what());
        }
        std::fclose(fp);
        if (trailing_nul)
            throw std::runtime_error("Could not parse a pipeline in Json file: the file holds a NUL byte");
    }

    if (doc.HasParseError())
        parse_failure(doc);
    if (!doc.IsObject())
        throw std::runtime_error("Could not parse a pipeline in Json file: the root must be an object, not "
                                 + describe(doc));

    // The schema is read before any transformer, so a document without a valid data_schema fails
    // before any step is built.
    get_data_schema(doc);

    const Value* groups = member(doc, "transformers");
    if (groups == nullptr || !groups->IsObject())
        throw std::runtime_error("Could not parse transformers in Json file: "
                                 + why_not(groups, "transformers", "an object of groups"));

    // Group names are used only in messages. Groups run in member order, and an empty group adds
    // no step.
    for (auto g = groups->MemberBegin(); g != groups->MemberEnd(); ++g) {
        const Value& steps = g->value;
        if (!steps.IsArray())
            throw std::runtime_error("Incorrect transformer format in Json file: "
                                     + why_not(&steps, "group " + text_of(g->name), "an array of steps"));
        for (rapidjson::SizeType i = 0; i < steps.Size(); i++) {
            const Value&      step  = steps[i];
            // where reads, for example, "3 of group num" for the fourth step of group num, and it
            // goes into every message about this step.
            const std::string where = std::to_string(i) + " of group " + text_of(g->name);
            if (!step.IsObject())
                throw std::runtime_error("Incorrect transformer format in Json file: "
                                         + why_not(&step, "transformer " + where, "an object"));

            const Value* cols = member(step, "columns");
            if (cols == nullptr || !cols->IsArray())
                throw std::runtime_error("Could not parse index list in transformer " + where + ": "
                                         + why_not(cols, "columns", "an array"));
            // A set, so repeated columns collapse and the order becomes ascending: [2, 0, 2] gives
            // {0, 2}. An empty array gives an empty set and is accepted.
            std::set<unsigned int> index_list;
            for (rapidjson::SizeType k = 0; k < cols->Size(); k++) {
                uint32_t col;
                if (!column_number((*cols)[k], col))
                    throw std::runtime_error("Could not parse index list in transformer " + where
                                             + ": columns must hold integers from 0 to 4294967295; entry "
                                             + std::to_string(k) + " is " + describe((*cols)[k]));
                index_list.insert(col);
            }

            const Value* type = member(step, "type");
            if (type == nullptr || !type->IsString())
                throw std::runtime_error("Could not parse type in transformer " + where + ": "
                                         + why_not(type, "type", "a string"));
            const std::string name = text_of(*type);
            // Type names must match exactly, including case. Each getter reads steps[i] again
            // itself to find its params and data.
            if (name == "Normalizer")
                get_normalizer(i, steps, index_list);
            else if (name == "FunctionTransformer")
                get_function_transformer(i, steps, index_list);
            else if (name == "KBinsDiscretizer")
                get_k_bins_discretizer(i, steps, index_list);
            else if (name == "OneHotEncoder")
                get_one_hot_encoder(i, steps, index_list);
            else
                throw std::runtime_error("Unknown transformer type " + name + " in transformer " + where
                                         + " (known: Normalizer, FunctionTransformer, KBinsDiscretizer, "
                                           "OneHotEncoder)");
        }
    }
}

void Pipeline::get_data_schema(rapidjson::Document& doc)
{
    // Only the count is reset here; the two index lists were already emptied by clear at the start
    // of import.
    schema_.num_features = 0;
    const Value* ds      = member(doc, "data_schema");
    if (ds == nullptr || !ds->IsObject())
        throw std::runtime_error("Could not parse data_schema in Json file: "
                                 + why_not(ds, "data_schema", "an object"));

    // A missing list is allowed and treated as empty. Every entry adds one to num_features, so
    // num_indices [0, 2] with cat_indices [1] gives 3, and a column listed twice counts twice.
    auto read_list = [&](const char* name, std::vector<uint32_t>& out) {
        const Value* list = member(*ds, name);
        if (list == nullptr)
            return;
        if (!list->IsArray())
            throw std::runtime_error(std::string("Could not parse data_schema in Json file: ")
                                     + why_not(list, name, "an array"));
        for (rapidjson::SizeType k = 0; k < list->Size(); k++) {
            const Value& c = (*list)[k];
            uint32_t     col;
            if (!column_number(c, col))
                throw std::runtime_error(std::string("Could not parse data_schema in Json file: ") + name
                                         + " must hold integers from 0 to 4294967295; entry " + std::to_string(k)
                                         + " is " + describe(c));
            out.push_back(col);
            schema_.num_features++;
        }
    };
    read_list("num_indices", schema_.num_indices);
    read_list("cat_indices", schema_.cat_indices);
}

void Pipeline::get_normalizer(unsigned int index, const Value& steps, std::set<unsigned int>& index_list)
{
    const Value&       step = steps[index];
    Normalizer::Params p;
    // Norm codes are l1 0, l2 1 and max 2. Without params, or without norm inside params, the step
    // uses l2.
    p.norm = 1;
    if (const Value* params = member(step, "params")) {
        if (!params->IsObject())
            throw std::runtime_error("Could not parse params in Normalizer: " + why_not(params, "params", "an object"));
        if (const Value* norm = member(*params, "norm")) {
            const char* unknown = "Unknown norm provided for Normalizer";
            if (!norm->IsString())
                throw std::runtime_error(std::string(unknown) + ": "
                                         + why_not(norm, "norm", "a string (l1, l2 or max)"));
            const std::string n = text_of(*norm);
            if (n == "l2")
                p.norm = 1;
            else if (n == "l1")
                p.norm = 0;
            else if (n == "max")
                p.norm = 2;
            else
                throw std::runtime_error(std::string(unknown) + ": " + n + " (known: l1, l2, max)");
        }
    }
    p.index_list.insert(index_list.begin(), index_list.end());
    // The transformer is appended only after every check has passed, so a step that throws adds
    // nothing to transformers_.
    append(transformers_, std::make_unique<Normalizer>(p));
}

void Pipeline::get_function_transformer(unsigned int index, const Value& steps, std::set<unsigned int>& index_list)
{
    const Value&                step = steps[index];
    FunctionTransformer::Params p;
    // params and func are both optional. Without func, p.func keeps whatever
    // FunctionTransformer::Params starts with.
    if (const Value* params = member(step, "params")) {
        if (!params->IsObject())
            throw std::runtime_error("Could not parse params in FunctionTransformer: "
                                     + why_not(params, "params", "an object"));
        if (const Value* func = member(*params, "func")) {
            if (!func->IsString())
                throw std::runtime_error("Could not parse params in FunctionTransformer: "
                                         + why_not(func, "func", "a string"));
            const std::string name  = text_of(*func);
            bool              found = false;
            // Names are compared exactly, so "LOG" or "ln" is refused. The function pointer is
            // copied into the lambda, so the lambda stays valid after the loop ends.
            for (const NamedFunction& f : kFunctions) {
                if (name == f.name) {
                    auto fn = f.fn;
                    // The wrapper takes float& but only reads x: it passes the value to the
                    // single-precision function and returns the result.
                    p.func  = [fn](float& x) { return fn(x); };
                    found   = true;
                    break;
                }
            }
            if (!found)
                throw std::runtime_error("Function provided for FunctionTransformer " + name + " not supported.");
        }
    }
    p.index_list.insert(index_list.begin(), index_list.end());
    append(transformers_, std::make_unique<FunctionTransformer>(p));
}

void Pipeline::get_k_bins_discretizer(unsigned int index, const Value& steps, std::set<unsigned int>& index_list)
{
    const Value&             step = steps[index];
    KBinsDiscretizer::Params p;
    // Defaults are 5 bins and ordinal encoding (code 2); onehot is code 0 and onehot-dense code 1.
    p.n_bins = 5;
    p.encode = 2;

    const char*  bad_params = "Could not parse params in KBinsDiscretizer";
    const Value* params     = member(step, "params");
    // Unlike Normalizer and FunctionTransformer, this step requires params, even if it is only {}.
    if (params == nullptr || !params->IsObject())
        throw std::runtime_error(std::string(bad_params) + ": "
                                 + why_not(params, "params", "an object ({} for the defaults)"));
    if (const Value* n_bins = member(*params, "n_bins")) {
        // IsInt holds for JSON integers within int's range, so 3.0 and "3" are refused.
        if (!n_bins->IsInt())
            throw std::runtime_error(std::string(bad_params) + ": " + why_not(n_bins, "n_bins", "an integer"));
        p.n_bins = static_cast<uint32_t>(n_bins->GetInt());
    }
    if (const Value* encode = member(*params, "encode")) {
        if (!encode->IsString())
            throw std::runtime_error(std::string(bad_params) + ": " + why_not(encode, "encode", "a string"));
        const std::string e = text_of(*encode);
        if (e == "onehot")
            p.encode = 0;
        else if (e == "onehot-dense")
            p.encode = 1;
        else if (e == "ordinal")
            p.encode = 2;
        else
            throw std::runtime_error(std::string(bad_params) + ": unknown encode " + e
                                     + " (known: onehot, onehot-dense, ordinal)");
    }
    // Checked after parsing: a known but unsupported encode gets this message, while an unknown
    // one gets the "unknown encode" message above.
    if (p.encode == 0 || p.encode == 1)
        throw std::runtime_error("onehot and onehot-dense encoding is not suppored for KBinsDiscretizer");

    const std::string bad_edges = "Could not parse bin_edges in KBinsDiscretizer";
    // The lists are kept in document order, and an empty bin_edges array adds none. Each edge is
    // read as a double and narrowed to float, so 0.1 becomes the nearest float.
    for (const Value& list : data_lists(step, "bin_edges", bad_edges).GetArray()) {
        const std::string which = "list " + std::to_string(p.bin_edges.size());
        // Every entry is one column's edges: anything else would shift the lists onto the wrong columns.
        if (!list.IsArray())
            throw std::runtime_error(bad_edges + ": every entry must be an array of numbers; " + which + " is "
                                     + describe(list));
        std::vector<float> row;
        row.reserve(list.Size());
        for (rapidjson::SizeType k = 0; k < list.Size(); k++) {
            if (!list[k].IsNumber())
                throw std::runtime_error(bad_edges + ": edge " + std::to_string(k) + " of " + which + " is "
                                         + describe(list[k]) + ", not a number");
            row.push_back(float(list[k].GetDouble()));
        }
        p.bin_edges.push_back(std::move(row));
    }
    p.index_list.insert(index_list.begin(), index_list.end());
    append(transformers_, std::make_unique<KBinsDiscretizer>(p));
}

void Pipeline::get_one_hot_encoder(unsigned int index, const Value& steps, std::set<unsigned int>& index_list)
{
    const Value&          step = steps[index];
    OneHotEncoder::Params p;
    // Defaults are handle_unknown ignore (code 1; error is 0 and infrequent_if_exist is 2) and
    // dense output.
    p.handle_unknown = 1;
    p.sparse_output  = false;

    const char*  bad_params = "Could not parse params in OneHotEncoder";
    const Value* params     = member(step, "params");
    if (params == nullptr || !params->IsObject())
        throw std::runtime_error(std::string(bad_params) + ": "
                                 + why_not(params, "params", "an object ({} for the defaults)"));
    if (const Value* hu = member(*params, "handle_unknown")) {
        if (!hu->IsString())
            throw std::runtime_error(std::string(bad_params) + ": " + why_not(hu, "handle_unknown", "a string"));
        const std::string h = text_of(*hu);
        if (h == "error")
            p.handle_unknown = 0;
        else if (h == "ignore")
            p.handle_unknown = 1;
        else if (h == "infrequent_if_exist")
            p.handle_unknown = 2;
        else
            throw std::runtime_error(std::string(bad_params) + ": unknown handle_unknown " + h
                                     + " (known: error, ignore, infrequent_if_exist)");
    }
    if (const Value* so = member(*params, "sparse_output")) {
        if (!so->IsBool())
            throw std::runtime_error(std::string(bad_params) + ": " + why_not(so, "sparse_output", "a boolean"));
        p.sparse_output = so->GetBool();
    }
    // Both options are fully parsed first, so a misspelled value gets the "unknown" message and a
    // valid but unsupported value gets this one.
    if (p.handle_unknown != 1)
        throw std::runtime_error(
            "Only 'ignore' is supported as value of the 'handle_unknown' parameter for OneHotEncoder");
    if (p.sparse_output)
        throw std::runtime_error("Only 'false' is supported as value of the 'sparse_output' parameter for OneHotEncoder");

    const std::string bad_cats = "Could not parse categories in OneHotEncoder";
    for (const Value& list : data_lists(step, "categories", bad_cats).GetArray()) {
        const std::string which = "list " + std::to_string(p.categories.size());
        // Every entry is one column's categories: anything else would shift the lists onto the wrong columns.
        if (!list.IsArray())
            throw std::runtime_error(bad_cats + ": every entry must be an array of categories; " + which + " is "
                                     + describe(list));
        if (list.Empty())
            throw std::runtime_error(bad_cats + ": " + which + " is empty");
        // The first entry sets the list's kind: one list holds strings only or numbers only.
        const bool                 strings = list[0].IsString();
        // Maps each category's text to its position in the list: ["a", "b"] gives {a: 0, b: 1}.
        // Numbers are keyed by format_category_number's text for their double value.
        std::map<std::string, int> map;
        for (rapidjson::SizeType k = 0; k < list.Size(); k++) {
            const Value& c = list[k];
            std::string  key;
            // Entry 0 decides the kind of the whole list. [1, "x"] fails as a mix. [true] fails as
            // neither a string nor a number, because a non-string entry 0 makes the list numeric.
            if (strings && c.IsString())
                key = text_of(c);
            else if (!strings && c.IsNumber())
                key = format_category_number(c.GetDouble());
            else if (c.IsString() || c.IsNumber())
                throw std::runtime_error(bad_cats + ": " + which + " mixes strings and numbers: entry 0 is "
                                         + describe(list[0]) + ", entry " + std::to_string(k) + " "
                                         + describe(c));
            else
                throw std::runtime_error(bad_cats + ": entry " + std::to_string(k) + " of " + which + " is "
                                         + describe(c) + ", not a string or a number");
            // A repeated category would map two texts onto one slot beyond the vector's end.
            if (!map.emplace(key, int(k)).second)
                throw std::runtime_error(bad_cats + ": category " + key + " is repeated in " + which);
        }
        // categories and numeric_categories grow together, one pair per list, so index n in one
        // always matches index n in the other.
        p.categories.push_back(std::move(map));
        p.numeric_categories.push_back(!strings);
    }
    p.index_list.insert(index_list.begin(), index_list.end());
    append(transformers_, std::make_unique<OneHotEncoder>(p));
}

} // namespace dravik

// ONNX reader for one TreeEnsembleClassifier or TreeEnsembleRegressor of the
// ai.onnx.ml domain (opsets 1 to 4), read as onnxruntime reads it. The file is
// decoded as Protocol Buffers wire format by a small bounds-checked decoder of
// our own (ModelProto.graph -> GraphProto.node -> NodeProto.attribute);
// repeated numbers are taken packed or unpacked.
//
// The graph must feed the model's input to the ensemble and give the
// ensemble's outputs as its own, unchanged: only Identity, a Cast that keeps
// every value, and (on the probabilities) ZipMap may stand between.
//
// A tree's nodes are listed together (onnxruntime starts a tree wherever the
// tree id changes); its root is its first listed node, and child ids are node
// ids of the same tree. Splits are BRANCH_LT or BRANCH_LEQ, whose true branch
// becomes the left child (the right one for "x <= +inf", stored as
// "x >= -inf"); nodes_missing_value_tracks_true sends a missing value there
// too. A regressor's leaf takes its first weight entry; a classifier's leaf
// the sum of its entries, per class. Entries on inner nodes are passed over.
//
// A binary classifier's probability of its second class is what onnxruntime
// gives for the layout of its class weights (see binary_layout below); layouts
// whose probability no sum of trees gives are refused.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "ModelImport.h"
#include "ModelImportUtil.h"

namespace tree {

namespace {

    struct Wire {
        const uint8_t* p;
        const uint8_t* e;
    };

    // A varint of at most 10 bytes whose value fits in 64 bits.
    bool read_varint(Wire& w, uint64_t* v)
    {
        uint64_t x = 0;
        for (int i = 0; i < 10; i++) {
            if (w.p >= w.e)
                return false;
            const uint8_t b = *w.p++;
            if (i == 9 && b > 1)
                return false;
            x |= uint64_t(b & 0x7F) << (7 * i);
            if ((b & 0x80) == 0) {
                *v = x;
                return true;
            }
        }
        return false;
    }

    struct Field {
        uint32_t number = 0;
        uint32_t wire   = 0;
        uint64_t value  = 0; // varint or fixed value
        Wire     bytes { nullptr, nullptr }; // length-delimited payload
    };

    // Reads the next field; false at a malformed field.
    bool next_field(Wire& w, Field* f)
    {
        uint64_t tag = 0;
        if (!read_varint(w, &tag) || (tag >> 3) == 0 || (tag >> 3) > 0x1FFFFFFF)
            return false;
        f->number = static_cast<uint32_t>(tag >> 3);
        f->wire   = static_cast<uint32_t>(tag & 7);
        switch (f->wire) {
        case 0:
            return read_varint(w, &f->value);
        case 1:
            if (w.e - w.p < 8)
                return false;
            std::memcpy(&f->value, w.p, 8);
            w.p += 8;
            return true;
        case 2: {
            uint64_t len = 0;
            if (!read_varint(w, &len) || len > static_cast<uint64_t>(w.e - w.p))
                return false;
            f->bytes = Wire { w.p, w.p + len };
            w.p += len;
            return true;
        }
        case 5: {
            if (w.e - w.p < 4)
                return false;
            uint32_t v;
            std::memcpy(&v, w.p, 4);
            f->value = v;
            w.p += 4;
            return true;
        }
        default:
            return false;
        }
    }

    float as_float(uint64_t bits)
    {
        const uint32_t b = static_cast<uint32_t>(bits);
        float          f;
        std::memcpy(&f, &b, 4);
        return f;
    }

    double as_double(uint64_t bits)
    {
        double d;
        std::memcpy(&d, &bits, 8);
        return d;
    }

    std::string to_string(const Wire& w) { return std::string(reinterpret_cast<const char*>(w.p), w.e - w.p); }

    // TensorProto.DataType and AttributeProto.AttributeType values used here.
    constexpr int32_t T_FLOAT = 1, T_INT64 = 7, T_STRING = 8, T_DOUBLE = 11, T_MAP = -1;
    constexpr int32_t A_INT = 2, A_STRING = 3, A_TENSOR = 4, A_FLOATS = 6, A_INTS = 7, A_STRINGS = 8;

    // A FLOAT or DOUBLE tensor, from its typed data or its raw bytes.
    struct Tensor {
        std::string          name;
        int32_t              type = 0;
        std::vector<int64_t> dims;
        std::vector<float>   f;
        std::vector<double>  d;
        bool                 external = false;
        Wire                 raw { nullptr, nullptr };
        bool                 has_raw = false;
    };

    // A packed run of varints.
    bool append_varints(Wire w, std::vector<int64_t>* out)
    {
        while (w.p < w.e) {
            uint64_t v = 0;
            if (!read_varint(w, &v))
                return false;
            out->push_back(static_cast<int64_t>(v));
        }
        return true;
    }

    // Little-endian fixed-width numbers.
    bool append_fixed(Wire w, bool doubles, Tensor* t)
    {
        const size_t width = doubles ? 8 : 4;
        if ((w.e - w.p) % width != 0)
            return false;
        for (const uint8_t* q = w.p; q < w.e; q += width) {
            uint64_t b = 0;
            std::memcpy(&b, q, width);
            if (doubles)
                t->d.push_back(as_double(b));
            else
                t->f.push_back(as_float(b));
        }
        return true;
    }

    // Numbers in the type the file gives them (a view of an attribute's):
    // a float is widened only where it is summed, never on the way to a
    // threshold (a thread that reads subnormals as zero would change it).
    struct Reals {
        const std::vector<float>*  f = nullptr;
        const std::vector<double>* d = nullptr; // set: doubles
        size_t size() const { return d != nullptr ? d->size() : f != nullptr ? f->size() : 0; }
        double at(size_t i) const { return d != nullptr ? (*d)[i] : (*f)[i]; }
        // Below 0 (a subnormal too), on the bits.
        bool negative(size_t i) const
        {
            if (d == nullptr)
                return f32_bits((*f)[i]) > 0x80000000u && f32_bits((*f)[i]) < 0xFF800001u;
            uint64_t b;
            std::memcpy(&b, &(*d)[i], 8);
            return b > 0x8000000000000000ull && b < 0xFFF0000000000001ull;
        }
    };

    bool decode_tensor(Wire w, Tensor* t)
    {
        Field f;
        while (w.p < w.e) {
            if (!next_field(w, &f))
                return false;
            if (f.number == 1 && f.wire == 0) {
                t->dims.push_back(static_cast<int64_t>(f.value));
            } else if (f.number == 1 && f.wire == 2) {
                if (!append_varints(f.bytes, &t->dims))
                    return false;
            } else if (f.number == 2 && f.wire == 0) {
                t->type = static_cast<int32_t>(f.value);
            } else if (f.number == 8 && f.wire == 2) {
                t->name = to_string(f.bytes);
            } else if (f.number == 4 && f.wire == 5) {
                t->f.push_back(as_float(f.value));
            } else if (f.number == 4 && f.wire == 2) {
                if (!append_fixed(f.bytes, false, t))
                    return false;
            } else if (f.number == 10 && f.wire == 1) {
                t->d.push_back(as_double(f.value));
            } else if (f.number == 10 && f.wire == 2) {
                if (!append_fixed(f.bytes, true, t))
                    return false;
            } else if (f.number == 9 && f.wire == 2) {
                t->raw     = f.bytes;
                t->has_raw = true;
            } else if ((f.number == 13 && f.wire == 2) || (f.number == 14 && f.wire == 0 && f.value != 0)) {
                t->external = true;
            }
        }
        if (t->has_raw) {
            t->f.clear();
            t->d.clear();
            if (t->type == T_FLOAT || t->type == T_DOUBLE)
                return append_fixed(t->raw, t->type == T_DOUBLE, t);
        }
        return true;
    }

    struct Attribute {
        std::string              name;
        int32_t                  type = 0; // AttributeProto.type, inferred where the file leaves it out
        std::vector<int64_t>     ints;
        std::vector<float>       floats;
        std::vector<std::string> strings;
        std::string              s;
        bool                     has_s = false;
        int64_t                  i     = 0;
        bool                     has_i = false;
        float                    f     = 0.0f;
        bool                     has_f = false;
        Tensor                   t;
        bool                     has_t = false;
    };

    bool decode_attribute(Wire w, Attribute* a)
    {
        Field f;
        while (w.p < w.e) {
            if (!next_field(w, &f))
                return false;
            if (f.number == 1 && f.wire == 2) {
                a->name = to_string(f.bytes);
            } else if (f.number == 2 && f.wire == 5) {
                a->f     = as_float(f.value);
                a->has_f = true;
            } else if (f.number == 3 && f.wire == 0) {
                a->i     = static_cast<int64_t>(f.value);
                a->has_i = true;
            } else if (f.number == 4 && f.wire == 2) {
                a->s     = to_string(f.bytes);
                a->has_s = true;
            } else if (f.number == 5 && f.wire == 2) {
                a->t     = Tensor();
                a->has_t = true;
                if (!decode_tensor(f.bytes, &a->t))
                    return false;
            } else if (f.number == 7 && f.wire == 5) {
                a->floats.push_back(as_float(f.value));
            } else if (f.number == 7 && f.wire == 2) {
                if ((f.bytes.e - f.bytes.p) % 4 != 0)
                    return false;
                for (const uint8_t* q = f.bytes.p; q < f.bytes.e; q += 4) {
                    uint32_t b;
                    std::memcpy(&b, q, 4);
                    a->floats.push_back(as_float(b));
                }
            } else if (f.number == 8 && f.wire == 0) {
                a->ints.push_back(static_cast<int64_t>(f.value));
            } else if (f.number == 8 && f.wire == 2) {
                if (!append_varints(f.bytes, &a->ints))
                    return false;
            } else if (f.number == 9 && f.wire == 2) {
                a->strings.push_back(to_string(f.bytes));
            } else if (f.number == 20 && f.wire == 0) {
                a->type = static_cast<int32_t>(f.value);
            }
        }
        if (a->type == 0)
            a->type = a->has_t ? A_TENSOR
                : !a->floats.empty() ? A_FLOATS
                : !a->ints.empty()   ? A_INTS
                : !a->strings.empty() ? A_STRINGS
                : a->has_s           ? A_STRING
                : a->has_i           ? A_INT
                : a->has_f           ? 1
                                     : 0;
        return true;
    }

    struct Node {
        std::string              name;
        std::string              op_type;
        std::string              domain;
        std::vector<std::string> inputs;
        std::vector<std::string> outputs;
        std::vector<Wire>        attributes; // decoded on demand
    };

    bool decode_node(Wire w, Node* n)
    {
        Field f;
        while (w.p < w.e) {
            if (!next_field(w, &f))
                return false;
            if (f.wire != 2)
                continue;
            if (f.number == 1)
                n->inputs.push_back(to_string(f.bytes));
            else if (f.number == 2)
                n->outputs.push_back(to_string(f.bytes));
            else if (f.number == 3)
                n->name = to_string(f.bytes);
            else if (f.number == 4)
                n->op_type = to_string(f.bytes);
            else if (f.number == 5)
                n->attributes.push_back(f.bytes);
            else if (f.number == 7)
                n->domain = to_string(f.bytes);
        }
        return true;
    }

    bool decode_attributes(const Node& n, std::vector<Attribute>* attrs)
    {
        attrs->assign(n.attributes.size(), Attribute());
        for (size_t i = 0; i < attrs->size(); i++)
            if (!decode_attribute(n.attributes[i], &(*attrs)[i]))
                return false;
        return true;
    }

    // The node that gives a value (nullptr: none, as for a graph input).
    const Node* producer_of(const std::vector<Node>& nodes, const std::string& value)
    {
        const Node* producer = nullptr;
        for (const auto& n : nodes)
            if (std::find(n.outputs.begin(), n.outputs.end(), value) != n.outputs.end())
                producer = &n;
        return producer;
    }

    // The element type a Cast gives (-1: none stated, or a malformed node).
    int64_t cast_to(const Node& cast)
    {
        std::vector<Attribute> attrs;
        if (!decode_attributes(cast, &attrs))
            return -1;
        for (const auto& a : attrs)
            if (a.name == "to" && a.has_i)
                return a.i;
        return -1;
    }

    // An element type as onnxruntime names it.
    std::string element_name(int64_t t)
    {
        switch (t) {
        case T_FLOAT:
            return "float";
        case T_INT64:
            return "int64";
        case T_STRING:
            return "string";
        case T_DOUBLE:
            return "double";
        default:
            return "element type " + std::to_string(t);
        }
    }

    // A TypeProto in onnxruntime's notation ("tensor(float)",
    // "seq(map(int64,tensor(float)))"), and for a tensor its element type;
    // "" and 0 for a tensor without one. Nesting beyond a few levels, which
    // no output of an ensemble has, reads as "other" (and bounds the
    // recursion).
    bool decode_type(Wire w, int depth, std::string* out, int32_t* elem)
    {
        Field f;
        *out  = "other";
        *elem = 0;
        if (depth > 4)
            return true;
        while (w.p < w.e) {
            if (!next_field(w, &f))
                return false;
            if (f.wire != 2 || (f.number != 1 && f.number != 4 && f.number != 5))
                continue;
            // The last of the oneof's members counts.
            Wire        inner = f.bytes;
            Field       g;
            std::string sub = "other", key = "other";
            int32_t     sub_elem = 0;
            *elem                = 0;
            while (inner.p < inner.e) {
                if (!next_field(inner, &g))
                    return false;
                if (f.number == 1 && g.number == 1 && g.wire == 0)
                    *elem = static_cast<int32_t>(g.value); // Tensor.elem_type
                else if (f.number == 5 && g.number == 1 && g.wire == 0)
                    key = element_name(static_cast<int64_t>(g.value)); // Map.key_type
                else if (g.wire == 2 && ((f.number == 4 && g.number == 1) || (f.number == 5 && g.number == 2))
                         && !decode_type(g.bytes, depth + 1, &sub, &sub_elem))
                    return false;
            }
            if (f.number == 1)
                *out = *elem == 0 ? std::string() : "tensor(" + element_name(*elem) + ")";
            else if (f.number == 4)
                *out = "seq(" + sub + ")";
            else
                *out = "map(" + key + "," + sub + ")";
        }
        return true;
    }

    // ValueInfoProto: its name, its declared type ("": not given) and, for a
    // tensor, its element type (0: not given).
    struct Value {
        std::string name;
        std::string declared;
        int32_t     type = 0;
    };

    bool decode_value(Wire w, Value* v)
    {
        Field f;
        while (w.p < w.e) {
            if (!next_field(w, &f))
                return false;
            if (f.number == 1 && f.wire == 2)
                v->name = to_string(f.bytes);
            else if (f.number == 2 && f.wire == 2 && !decode_type(f.bytes, 0, &v->declared, &v->type))
                return false;
        }
        return true;
    }

    struct Graph {
        std::vector<Node>  nodes;
        std::vector<Value> inputs, outputs;
        std::vector<Wire>  initializers; // TensorProtos, decoded on demand
        int64_t            ml_opset = -1; // version of the ai.onnx.ml opset import
    };

    bool decode_graph(Wire w, Graph* g)
    {
        Field f;
        while (w.p < w.e) {
            if (!next_field(w, &f))
                return false;
            if (f.wire != 2 || (f.number != 1 && f.number != 5 && f.number != 11 && f.number != 12))
                continue;
            if (f.number == 5) {
                g->initializers.push_back(f.bytes);
                continue;
            }
            if (f.number == 1) {
                g->nodes.emplace_back();
                if (!decode_node(f.bytes, &g->nodes.back()))
                    return false;
                continue;
            }
            auto& values = f.number == 11 ? g->inputs : g->outputs;
            values.emplace_back();
            if (!decode_value(f.bytes, &values.back()))
                return false;
        }
        return true;
    }

    bool decode_opset(Wire w, Graph* g)
    {
        Field       f;
        std::string domain;
        int64_t     version = -1;
        while (w.p < w.e) {
            if (!next_field(w, &f))
                return false;
            if (f.number == 1 && f.wire == 2)
                domain = to_string(f.bytes);
            else if (f.number == 2 && f.wire == 0)
                version = static_cast<int64_t>(f.value);
        }
        if (domain == "ai.onnx.ml" && g->ml_opset < 0)
            g->ml_opset = version;
        return true;
    }

    // ModelProto: its graph (field 7; several occurrences merge) and its
    // opset imports (8).
    bool decode_model(Wire w, Graph* g)
    {
        Field f;
        while (w.p < w.e) {
            if (!next_field(w, &f))
                return false;
            if (f.wire != 2)
                continue;
            if ((f.number == 7 && !decode_graph(f.bytes, g)) || (f.number == 8 && !decode_opset(f.bytes, g)))
                return false;
        }
        return true;
    }

    // A node as a message names it: by its name, else by its place.
    std::string node_label(const Graph& graph, const Node& n)
    {
        const std::string op = n.domain.empty() ? n.op_type : n.domain + ":" + n.op_type;
        if (!n.name.empty())
            return "node \"" + n.name + "\" (" + op + ")";
        return "node " + std::to_string(&n - graph.nodes.data()) + " (" + op + ")";
    }

    // An operator of the standard domain (ZipMap: of ai.onnx.ml), where
    // onnxruntime finds the operator we read it as.
    bool standard_domain(const Node& n)
    {
        if (n.op_type == "ZipMap")
            return n.domain == "ai.onnx.ml";
        return n.domain.empty() || n.domain == "ai.onnx";
    }

    // The attributes of the two operators, with their types; the
    // "_as_tensor" forms came with opset 3.
    constexpr uint8_t CL = 1, RE = 2;
    struct attribute_spec_t {
        const char* name;
        int32_t     type;
        uint8_t     ops;
    };
    const attribute_spec_t ATTRIBUTES[] = {
        { "aggregate_function", A_STRING, RE },
        { "base_values", A_FLOATS, CL | RE },
        { "base_values_as_tensor", A_TENSOR, CL | RE },
        { "class_ids", A_INTS, CL },
        { "class_nodeids", A_INTS, CL },
        { "class_treeids", A_INTS, CL },
        { "class_weights", A_FLOATS, CL },
        { "class_weights_as_tensor", A_TENSOR, CL },
        { "classlabels_int64s", A_INTS, CL },
        { "classlabels_strings", A_STRINGS, CL },
        { "n_targets", A_INT, RE },
        { "nodes_falsenodeids", A_INTS, CL | RE },
        { "nodes_featureids", A_INTS, CL | RE },
        { "nodes_hitrates", A_FLOATS, CL | RE },
        { "nodes_hitrates_as_tensor", A_TENSOR, CL | RE },
        { "nodes_missing_value_tracks_true", A_INTS, CL | RE },
        { "nodes_modes", A_STRINGS, CL | RE },
        { "nodes_nodeids", A_INTS, CL | RE },
        { "nodes_treeids", A_INTS, CL | RE },
        { "nodes_truenodeids", A_INTS, CL | RE },
        { "nodes_values", A_FLOATS, CL | RE },
        { "nodes_values_as_tensor", A_TENSOR, CL | RE },
        { "post_transform", A_STRING, CL | RE },
        { "target_ids", A_INTS, RE },
        { "target_nodeids", A_INTS, RE },
        { "target_treeids", A_INTS, RE },
        { "target_weights", A_FLOATS, RE },
        { "target_weights_as_tensor", A_TENSOR, RE },
    };
    const char* type_name(int32_t t)
    {
        switch (t) {
        case A_INT:
            return "INT";
        case A_STRING:
            return "STRING";
        case A_TENSOR:
            return "TENSOR";
        case A_FLOATS:
            return "FLOATS";
        case A_INTS:
            return "INTS";
        default:
            return "STRINGS";
        }
    }

    // A Cast that keeps every value it is given: between float and double,
    // or to the type it already has.
    bool keeps_values(int32_t from, int64_t to)
    {
        if (from == T_FLOAT || from == T_DOUBLE)
            return to == T_FLOAT || to == T_DOUBLE;
        return to == from;
    }

    // ---- The reader's stages, in the order parse_onnx runs them, which is
    // the order in which a file's faults are named. Each one checks what it
    // reads as onnxruntime does and refuses what the node arrays cannot hold;
    // none touches the ModelImport, whose state parse_onnx fills from their
    // results.

    // ModelImport::fail, which throws, for the stages.
    struct Refuse {
        std::function<void(const std::string&)> fail;
        [[noreturn]] void operator()(const std::string& what) const
        {
            fail(what);
            std::abort(); // not reached
        }
    };

    // The ensemble node and what the graph around it tells of it.
    struct Ensemble {
        const Node*            node       = nullptr;
        bool                   classifier = false;
        std::vector<Attribute> attrs;
        int32_t                input_type = 0; // T_FLOAT or T_DOUBLE, that of the "_as_tensor" attributes
        std::vector<float>     labels; // a classifier's, as numbers
        bool                   string_labels = false;
        // String labels that are not all numbers ("no", "yes"): kept as
        // text, the labels are then the classes' positions.
        std::vector<std::string> text_labels;
        bool                   exponential   = false; // a regressor's score passes Exp

        const Attribute* find(const std::string& name) const
        {
            for (const auto& a : attrs)
                if (a.name == name)
                    return &a;
            return nullptr;
        }
    };

    // The one tree ensemble of the graph, checked as onnxruntime checks it
    // before it runs: its operator and domain, one input and the operator's
    // outputs, in an ai.onnx.ml opset that has the operator.
    const Node& find_ensemble(const Graph& graph, bool* classifier, const Refuse& refuse)
    {
        const Node* ensemble = nullptr;
        for (const auto& n : graph.nodes) {
            if (n.op_type.compare(0, 12, "TreeEnsemble") != 0)
                continue;
            if (ensemble != nullptr)
                refuse("more than one tree ensemble");
            ensemble = &n;
        }
        if (ensemble == nullptr)
            refuse("parse error 23");
        if (ensemble->op_type == "TreeEnsembleClassifier")
            *classifier = true;
        else if (ensemble->op_type != "TreeEnsembleRegressor")
            refuse("non-supported model type");
        const std::string& op = ensemble->op_type;
        if (ensemble->domain != "ai.onnx.ml")
            refuse(op + " of domain \"" + ensemble->domain + "\", not ai.onnx.ml");
        const size_t outputs = *classifier ? 2 : 1;
        if (ensemble->inputs.size() != 1 || ensemble->outputs.size() != outputs)
            refuse(op + " with " + std::to_string(ensemble->inputs.size()) + " inputs and "
                   + std::to_string(ensemble->outputs.size()) + " outputs, not 1 and " + std::to_string(outputs));
        // Without the import onnxruntime takes the latest opset, where the two
        // operators are deprecated.
        if (graph.ml_opset < 0)
            refuse("no opset import of domain ai.onnx.ml");
        if (graph.ml_opset < 1 || graph.ml_opset > 4)
            refuse("non-supported ai.onnx.ml opset " + std::to_string(graph.ml_opset) + " (" + op
                   + " is in opsets 1 to 4)");
        return *ensemble;
    }

    // The ensemble's attributes: each one its operator has in the file's
    // opset, of the type it has there, given once.
    std::vector<Attribute> ensemble_attributes(const Node& ensemble, bool classifier, int64_t opset,
                                               const Refuse& refuse)
    {
        std::vector<Attribute> attrs;
        if (!decode_attributes(ensemble, &attrs))
            refuse("malformed ONNX data");
        for (size_t i = 0; i < attrs.size(); i++) {
            const Attribute& a    = attrs[i];
            const auto       spec = std::find_if(std::begin(ATTRIBUTES), std::end(ATTRIBUTES),
                                                 [&](const attribute_spec_t& s) { return a.name == s.name; });
            const bool tensor_form = spec != std::end(ATTRIBUTES) && spec->type == A_TENSOR;
            if (spec == std::end(ATTRIBUTES) || !(spec->ops & (classifier ? CL : RE)) || (tensor_form && opset < 3))
                refuse("unknown attribute \"" + a.name + "\" of " + ensemble.op_type + " in ai.onnx.ml opset "
                       + std::to_string(opset));
            if (a.type != spec->type)
                refuse("attribute \"" + a.name + "\" is not of type " + type_name(spec->type));
            for (size_t j = 0; j < i; j++)
                if (attrs[j].name == a.name)
                    refuse("repeated attribute \"" + a.name + "\"");
        }
        return attrs;
    }

    // The element type of the ensemble's input, which is the model's input
    // unchanged: operators in front of it (scalers, imputers) would be lost.
    int32_t ensemble_input_type(const Graph& graph, const Node& ensemble, const Refuse& refuse)
    {
        int32_t                  input_type = 0;
        std::string              input      = ensemble.inputs.empty() ? std::string() : ensemble.inputs[0];
        std::vector<const Node*> casts;
        for (int hops = 0;; hops++) {
            const auto given = std::find_if(graph.inputs.begin(), graph.inputs.end(),
                                            [&](const Value& v) { return v.name == input; });
            if (given != graph.inputs.end()) {
                input_type = given->type;
                break;
            }
            const Node* producer = producer_of(graph.nodes, input);
            if (hops > 16 || producer == nullptr || (producer->op_type != "Cast" && producer->op_type != "Identity")
                || !standard_domain(*producer) || producer->inputs.empty())
                refuse("non-supported operator in front of the tree ensemble");
            if (producer->op_type == "Cast")
                casts.push_back(producer);
            input = producer->inputs[0];
        }
        // Casts to float or double keep the float32 rows given to the model.
        for (auto c = casts.rbegin(); c != casts.rend(); ++c) {
            const int64_t to = cast_to(**c);
            if (to != T_FLOAT && to != T_DOUBLE)
                refuse("non-supported Cast in front of the tree ensemble");
            input_type = static_cast<int32_t>(to);
        }
        if (input_type == 0)
            input_type = T_FLOAT;
        if (input_type != T_FLOAT && input_type != T_DOUBLE)
            refuse("non-supported input type of the tree ensemble");
        return input_type;
    }

    // A classifier's labels as numbers: its int64 labels, string labels
    // that all read as numbers, or else the positions of its string labels
    // (0, 1, ... in the file's order, which is that of onnxruntime's
    // probabilities), the strings kept in *text.
    std::vector<float> class_labels(const Ensemble& e, bool* string_labels, std::vector<std::string>* text,
                                    const Refuse& refuse)
    {
        std::vector<float> labels;
        const Attribute*   int_labels = e.find("classlabels_int64s");
        const Attribute*   str_labels = e.find("classlabels_strings");
        if (int_labels == nullptr && str_labels == nullptr)
            refuse("parse error 43b");
        if (int_labels != nullptr && str_labels != nullptr)
            refuse("both \"classlabels_int64s\" and \"classlabels_strings\"");
        if (int_labels != nullptr)
            for (int64_t v : int_labels->ints)
                labels.push_back(static_cast<float>(v));
        if (str_labels != nullptr) {
            *string_labels = true;
            for (const auto& s : str_labels->strings) {
                float v = 0.0f;
                if (!import_util::parse_real_text(s, &v)) {
                    *text = str_labels->strings;
                    labels.clear();
                    for (size_t k = 0; k < text->size(); k++)
                        labels.push_back(static_cast<float>(k));
                    break;
                }
                labels.push_back(v);
            }
        }
        return labels;
    }

    // onnxruntime refuses a graph output declared in another type than the
    // one it gets (skl2onnx declares a classifier's probabilities double for
    // a double input, also within ZipMap's seq(map(...)), where the operators
    // give float).
    void check_output_type(const Value& out, int32_t type, bool string_labels, const Refuse& refuse)
    {
        if (out.declared.empty())
            return;
        if (type != T_MAP) {
            if (out.type != type)
                refuse("graph output \"" + out.name + "\" is declared "
                       + (out.type != 0 ? element_name(out.type) : out.declared) + " where the tree ensemble gives "
                       + element_name(type));
            return;
        }
        const std::string zipped = std::string("seq(map(") + (string_labels ? "string" : "int64") + ",tensor(float)))";
        if (out.declared != zipped)
            refuse("graph output \"" + out.name + "\" is declared " + out.declared + " where the ZipMap gives "
                   + zipped);
    }

    // The name of a TensorProto, read without its data ("": malformed).
    std::string tensor_name(Wire w)
    {
        Field f;
        while (w.p < w.e) {
            if (!next_field(w, &f))
                return std::string();
            if (f.number == 8 && f.wire == 2)
                return to_string(f.bytes);
        }
        return std::string();
    }

    // Names onnxruntime refuses, or reads otherwise, when given twice: a
    // graph input, an initializer (onnxruntime takes the last), a node's
    // name, a value that two definitions give. An initializer may also be a
    // graph input (a default that the caller may replace).
    void check_names(const Graph& graph, const Refuse& refuse)
    {
        std::unordered_set<std::string> defined, initializers, node_names;
        for (const Value& in : graph.inputs)
            if (!defined.insert(in.name).second)
                refuse("graph input \"" + in.name + "\" given twice");
        for (const Wire& w : graph.initializers) {
            const std::string name = tensor_name(w);
            if (!initializers.insert(name).second)
                refuse("initializer \"" + name + "\" given twice");
            defined.insert(name);
        }
        for (const Node& n : graph.nodes) {
            if (!n.name.empty() && !node_names.insert(n.name).second)
                refuse("node name \"" + n.name + "\" given twice");
            for (const std::string& out : n.outputs)
                if (!out.empty() && !defined.insert(out).second)
                    refuse("value \"" + out + "\" of " + node_label(graph, n) + " given twice");
        }
    }

    // Every node and graph input is needed for a graph output: onnxruntime
    // checks (and runs) the nodes we would not read, and asks for every
    // input that no initializer gives.
    void check_needed(const Graph& graph, const Refuse& refuse)
    {
        std::unordered_map<std::string, size_t> producer;
        for (size_t i = 0; i < graph.nodes.size(); i++)
            for (const std::string& out : graph.nodes[i].outputs)
                producer.emplace(out, i);
        std::vector<bool>               needed(graph.nodes.size(), false);
        std::unordered_set<std::string> used;
        std::vector<std::string>        todo;
        for (const Value& out : graph.outputs)
            todo.push_back(out.name);
        while (!todo.empty()) {
            std::string name = std::move(todo.back());
            todo.pop_back();
            const auto p = producer.find(name);
            if (!used.insert(std::move(name)).second || p == producer.end() || needed[p->second])
                continue;
            needed[p->second] = true;
            for (const std::string& in : graph.nodes[p->second].inputs)
                todo.push_back(in);
        }
        for (size_t i = 0; i < graph.nodes.size(); i++)
            if (!needed[i])
                refuse(node_label(graph, graph.nodes[i]) + " feeds no graph output");
        std::unordered_set<std::string> initialized;
        for (const Wire& w : graph.initializers)
            initialized.insert(tensor_name(w));
        for (const Value& in : graph.inputs)
            if (used.count(in.name) == 0 && initialized.count(in.name) == 0)
                refuse("graph input \"" + in.name + "\" feeds no graph output");
    }

    // The value of a constant the graph gives under that name, from an
    // initializer that no input of the graph may replace or from a Constant
    // node; false where the name is no constant of a number type.
    bool constant_of(const Graph& graph, const std::string& name, Tensor* t)
    {
        *t = Tensor();
        for (const Value& in : graph.inputs)
            if (in.name == name)
                return false;
        if (const Node* producer = producer_of(graph.nodes, name)) {
            std::vector<Attribute> attrs;
            if (producer->op_type != "Constant" || !(producer->domain.empty() || producer->domain == "ai.onnx")
                || !decode_attributes(*producer, &attrs) || attrs.size() != 1)
                return false;
            const Attribute& a = attrs[0];
            if (a.name == "value" && a.type == A_TENSOR) {
                *t = a.t;
            } else if (a.name == "value_float" && a.has_f) {
                t->type = T_FLOAT;
                t->f.push_back(a.f);
            } else if (a.name == "value_floats" && a.type == A_FLOATS) {
                t->type = T_FLOAT;
                t->dims.push_back(static_cast<int64_t>(a.floats.size()));
                t->f = a.floats;
            } else {
                return false;
            }
            return t->type == T_FLOAT || t->type == T_DOUBLE;
        }
        for (const Wire& w : graph.initializers)
            if (tensor_name(w) == name)
                return decode_tensor(w, t) && (t->type == T_FLOAT || t->type == T_DOUBLE);
        return false;
    }

    // x * 1, x / 1, x + 0 and x - 0 keep every value of x (1 * x and 0 + x
    // too); the constant is one value, of x's element type, so that neither
    // the type nor the shape changes.
    bool arithmetic(const std::string& op) { return op == "Mul" || op == "Div" || op == "Add" || op == "Sub"; }

    void check_value_keeping(const std::string& op, const Tensor& c, int32_t type, const Refuse& refuse)
    {
        const std::string what = "non-supported operator " + op + " after the tree ensemble";
        if (c.external)
            refuse(what + " (a constant in external data)");
        if (c.type != type)
            refuse(what + " (a constant of another element type)");
        int64_t count = 1;
        for (int64_t d : c.dims)
            count = d >= 0 && d <= 1 ? count * d : 2;
        const size_t values = c.type == T_DOUBLE ? c.d.size() : c.f.size();
        if (c.dims.size() > 2 || count != 1 || values != 1)
            refuse(what + " (a constant that is not one value)");
        // On the bits: the thread reads a subnormal as 0, onnxruntime does not.
        uint64_t bits = 0, one = 0x3FF0000000000000ull, sign = 0x8000000000000000ull;
        if (c.type == T_DOUBLE) {
            std::memcpy(&bits, &c.d[0], 8);
        } else {
            bits = f32_bits(c.f[0]);
            one  = 0x3F800000u;
            sign = 0x80000000u;
        }
        const bool multiply = op == "Mul" || op == "Div";
        if (multiply ? bits != one : (bits & ~sign) != 0)
            refuse(what + (multiply ? " (by a constant other than 1)" : " (of a constant other than 0)"));
    }

    // Every graph output is an output of the ensemble, passed on with every
    // value kept: by Identity, by Casts that keep its values, by arithmetic
    // with a constant that keeps them, and (the probabilities) by a ZipMap of
    // the same labels. A regressor's score may also pass one Exp (the
    // exponential link of LightGBM's Poisson, Gamma and Tweedie conversions),
    // on every output that gives it. Any other operator after the ensemble
    // would be lost.
    void check_outputs(const Graph& graph, Ensemble* e, const Refuse& refuse)
    {
        const std::vector<std::string>& own_outputs = e->node->outputs;
        if (graph.outputs.empty())
            refuse("the graph has no output");
        std::vector<std::string> with_exp, without_exp;
        for (const Value& out : graph.outputs) {
            std::string name = out.name;
            // The operators from the output back to the ensemble, each with
            // its arithmetic constant.
            std::vector<std::pair<const Node*, Tensor>> chain;
            size_t                                      k = 0;
            for (int hops = 0;; hops++) {
                const auto own = std::find(own_outputs.begin(), own_outputs.end(), name);
                if (own != own_outputs.end()) {
                    k = static_cast<size_t>(own - own_outputs.begin());
                    break;
                }
                const Node* producer = producer_of(graph.nodes, name);
                if (producer == nullptr)
                    refuse("graph output \"" + out.name + "\" is not the tree ensemble's");
                const std::string& op = producer->op_type;
                if (!standard_domain(*producer))
                    refuse("non-supported operator " + op + " of domain \"" + producer->domain
                           + "\" after the tree ensemble");
                if (hops > 16 || producer->inputs.empty()
                    || (op != "Identity" && op != "Cast" && op != "ZipMap" && op != "Exp" && !arithmetic(op)))
                    refuse("non-supported operator " + op + " after the tree ensemble");
                size_t flow = 0;
                Tensor c;
                if (arithmetic(op)) {
                    // The constant is the second operand, or the first of a
                    // Mul or Add.
                    if (producer->inputs.size() == 2 && constant_of(graph, producer->inputs[1], &c))
                        flow = 0;
                    else if (producer->inputs.size() == 2 && (op == "Mul" || op == "Add")
                             && constant_of(graph, producer->inputs[0], &c))
                        flow = 1;
                    else
                        refuse("non-supported operator " + op + " after the tree ensemble (not with a constant)");
                }
                chain.emplace_back(producer, std::move(c));
                name = producer->inputs[flow];
            }
            // A classifier's first output is the label, the others are floats.
            int32_t type = e->classifier && k == 0 ? (e->string_labels ? T_STRING : T_INT64) : T_FLOAT;
            bool    exp  = false;
            for (auto step = chain.rbegin(); step != chain.rend(); ++step) {
                const Node&        n  = *step->first;
                const std::string& op = n.op_type;
                if (op == "Identity")
                    continue;
                if (op == "Cast") {
                    const int64_t to = cast_to(n);
                    if (type == T_MAP || !keeps_values(type, to))
                        refuse("non-supported Cast after the tree ensemble");
                    type = static_cast<int32_t>(to);
                    continue;
                }
                if (op == "Exp") {
                    if (e->classifier || exp || (type != T_FLOAT && type != T_DOUBLE))
                        refuse("non-supported operator Exp after the tree ensemble");
                    exp = true;
                    continue;
                }
                if (arithmetic(op)) {
                    if (type != T_FLOAT && type != T_DOUBLE)
                        refuse("non-supported operator " + op + " after the tree ensemble");
                    check_value_keeping(op, step->second, type, refuse);
                    continue;
                }
                std::vector<Attribute> a;
                if (!decode_attributes(n, &a))
                    refuse("malformed ONNX data");
                bool same_labels = e->classifier && k == 1 && type == T_FLOAT && a.size() == 1;
                if (same_labels) {
                    std::vector<float> zipped;
                    const Attribute&   z = a[0];
                    if (!e->text_labels.empty()) {
                        // The same strings, in the same order.
                        same_labels = same_labels && z.name == "classlabels_strings" && z.strings == e->text_labels;
                        zipped      = e->labels;
                    } else if (z.name == (e->string_labels ? "classlabels_strings" : "classlabels_int64s")) {
                        for (int64_t v : z.ints)
                            zipped.push_back(static_cast<float>(v));
                        for (const auto& s : z.strings) {
                            float v = 0.0f;
                            same_labels = same_labels && import_util::parse_real_text(s, &v);
                            zipped.push_back(v);
                        }
                    }
                    same_labels = same_labels && zipped == e->labels;
                }
                if (!same_labels)
                    refuse("non-supported ZipMap after the tree ensemble");
                type = T_MAP;
            }
            check_output_type(out, type, e->string_labels, refuse);
            if (!e->classifier)
                (exp ? with_exp : without_exp).push_back(out.name);
        }
        if (!with_exp.empty() && !without_exp.empty())
            refuse("graph outputs \"" + with_exp[0] + "\" and \"" + without_exp[0]
                   + "\" give the tree ensemble's score with and without Exp");
        e->exponential = !with_exp.empty();
    }

    // The ensemble and the graph around it.
    Ensemble read_ensemble(const Graph& graph, const Refuse& refuse)
    {
        Ensemble e;
        check_names(graph, refuse);
        e.node       = &find_ensemble(graph, &e.classifier, refuse);
        e.attrs      = ensemble_attributes(*e.node, e.classifier, graph.ml_opset, refuse);
        e.input_type = ensemble_input_type(graph, *e.node, refuse);
        if (e.classifier)
            e.labels = class_labels(e, &e.string_labels, &e.text_labels, refuse);
        check_outputs(graph, &e, refuse);
        check_needed(graph, refuse);
        return e;
    }

    // An attribute the operator cannot do without ("parse error <code>" where
    // it is missing).
    const Attribute& need(const Ensemble& e, const char* name, const char* code, const Refuse& refuse)
    {
        const Attribute* a = e.find(name);
        if (a == nullptr)
            refuse(std::string("parse error ") + code);
        return *a;
    }

    // The numbers of a FLOATS attribute or of its "_as_tensor" form, which
    // onnxruntime takes in the element type of the ensemble's input; false
    // where neither is given.
    bool reals(const Ensemble& e, const std::string& name, Reals* out, const Refuse& refuse)
    {
        const Attribute* list   = e.find(name);
        const Attribute* tensor = e.find(name + "_as_tensor");
        if (list != nullptr && tensor != nullptr)
            refuse("both \"" + name + "\" and \"" + name + "_as_tensor\"");
        *out = Reals();
        if (list != nullptr)
            out->f = &list->floats;
        if (tensor == nullptr)
            return list != nullptr;
        const Tensor& t = tensor->t;
        if (t.external)
            refuse("non-supported external data of \"" + name + "_as_tensor\"");
        if (t.type != e.input_type)
            refuse("\"" + name + "_as_tensor\" is not of the element type of the ensemble's input");
        const bool doubles = t.type == T_DOUBLE;
        if (t.dims.size() != 1 || t.dims[0] < 0
            || static_cast<uint64_t>(t.dims[0]) != (doubles ? t.d.size() : t.f.size()))
            refuse("malformed tensor \"" + name + "_as_tensor\"");
        if (doubles)
            out->d = &t.d;
        else
            out->f = &t.f;
        return true;
    }

    // The ensemble's node lists, its leaf weights (per entry the node, tree
    // and weight, and its class or target) and what it does with their sum.
    struct Lists {
        const Attribute* falsenodes  = nullptr;
        const Attribute* featureids  = nullptr;
        const Attribute* modes       = nullptr;
        const Attribute* nodeids     = nullptr;
        const Attribute* treeids     = nullptr;
        const Attribute* truenodes   = nullptr;
        const Attribute* tracks_true = nullptr; // may be absent or empty
        Reals            values;
        const Attribute* w_ids   = nullptr;
        const Attribute* w_nodes = nullptr;
        const Attribute* w_trees = nullptr;
        Reals            weights;
        Reals            base_values;
        std::string      post_transform;
        bool             average = false; // a regressor's AVERAGE

        // An entry of 1 sends a missing value down the true branch (the left
        // child here); any other value, as no list, the false branch (as
        // onnxruntime reads it).
        bool nan_to_true(size_t i) const
        {
            return tracks_true != nullptr && !tracks_true->ints.empty() && tracks_true->ints[i] == 1;
        }
    };

    // The lists, and the refusal of what the node arrays cannot express: a
    // post transform other than NONE, LOGISTIC, SOFTMAX and SOFTMAX_ZERO
    // (other than NONE for a regressor), a classifier of other than two
    // classes, more than one target, an aggregate function other than SUM
    // and AVERAGE.
    Lists read_lists(const Ensemble& e, const Refuse& refuse)
    {
        const bool classifier = e.classifier;
        Lists      l;
        Reals      hitrates;
        reals(e, "base_values", &l.base_values, refuse);
        reals(e, "nodes_hitrates", &hitrates, refuse); // not used; only its form is checked
        if (classifier) {
            l.w_ids   = &need(e, "class_ids", "40", refuse);
            l.w_nodes = &need(e, "class_nodeids", "41", refuse);
            l.w_trees = &need(e, "class_treeids", "42", refuse);
            if (!reals(e, "class_weights", &l.weights, refuse))
                refuse("no \"class_weights\" or \"class_weights_as_tensor\"");
        }
        l.falsenodes = &need(e, "nodes_falsenodeids", "44", refuse);
        l.featureids = &need(e, "nodes_featureids", "45", refuse);
        l.modes      = &need(e, "nodes_modes", "46", refuse);
        l.nodeids    = &need(e, "nodes_nodeids", "70", refuse);
        l.treeids    = &need(e, "nodes_treeids", "71", refuse);
        l.truenodes  = &need(e, "nodes_truenodeids", "72", refuse);
        if (!reals(e, "nodes_values", &l.values, refuse))
            refuse("no \"nodes_values\" or \"nodes_values_as_tensor\"");
        if (!classifier) {
            l.w_nodes = &need(e, "target_nodeids", "74", refuse);
            l.w_trees = &need(e, "target_treeids", "75", refuse);
            if (!reals(e, "target_weights", &l.weights, refuse))
                refuse("no \"target_weights\" or \"target_weights_as_tensor\"");
            l.w_ids = e.find("target_ids");
            if (l.w_ids == nullptr)
                refuse("no \"target_ids\"");
        }
        l.tracks_true = e.find("nodes_missing_value_tracks_true");

        const Attribute* post = e.find("post_transform");
        l.post_transform      = post != nullptr ? post->s : "NONE";
        if (l.post_transform != "NONE" && l.post_transform != "LOGISTIC" && l.post_transform != "SOFTMAX"
            && l.post_transform != "SOFTMAX_ZERO")
            refuse("non-supported post transform " + l.post_transform);
        if (classifier) {
            if (e.labels.size() > 2)
                refuse("non-supported multi-class model");
            if (e.labels.size() < 2)
                refuse("non-supported class labels");
            return l;
        }
        if (l.post_transform != "NONE")
            refuse("non-supported post transform " + l.post_transform);
        const Attribute* n_targets = e.find("n_targets");
        if (n_targets == nullptr)
            refuse("no \"n_targets\"");
        if (n_targets->i != 1)
            refuse("non-supported multi-target model");
        for (int64_t v : l.w_ids->ints)
            if (v != 0)
                refuse("non-supported multi-target model");
        if (const Attribute* agg = e.find("aggregate_function")) {
            if (agg->s == "AVERAGE")
                l.average = true;
            else if (agg->s != "SUM")
                refuse("non-supported aggregate function " + agg->s);
        }
        return l;
    }

    // The trees of the node lists, in the order of their first node; a
    // tree's nodes are one block (onnxruntime starts a tree wherever the tree
    // id changes), its root the block's first node.
    struct Trees {
        std::vector<bool>                                  leaf; // per listed node
        bool                                               has_split = false;
        dravik::compare_t                                  compare   = dravik::compare_t::less_than; // of every split
        std::unordered_map<int64_t, uint32_t>              tree_of;     // tree id -> tree
        std::vector<int64_t>                               tree_id;     // tree -> tree id
        std::vector<size_t>                                first { 0 }; // tree t's nodes: [first[t], first[t + 1])
        std::vector<std::unordered_map<int64_t, uint32_t>> position;    // per tree: node id -> place in the block

        size_t count() const { return tree_id.size(); }
        size_t size(size_t t) const { return first[t + 1] - first[t]; }
    };

    // Which nodes are leaves, and the one comparison of the splits
    // (BRANCH_LT or BRANCH_LEQ).
    void node_modes(const Lists& l, Trees* trees, const Refuse& refuse)
    {
        const size_t N = l.nodeids->ints.size();
        if (l.falsenodes->ints.size() != N || l.featureids->ints.size() != N || l.modes->strings.size() != N
            || l.treeids->ints.size() != N || l.truenodes->ints.size() != N || l.values.size() != N)
            refuse("node attribute lists of different lengths");
        if (l.tracks_true != nullptr && !l.tracks_true->ints.empty() && l.tracks_true->ints.size() != N)
            refuse("node attribute lists of different lengths");
        trees->leaf.assign(N, false);
        for (size_t i = 0; i < N; i++) {
            const std::string& m = l.modes->strings[i];
            if (m == "LEAF") {
                trees->leaf[i] = true;
                continue;
            }
            dravik::compare_t c;
            if (m == "BRANCH_LT")
                c = dravik::compare_t::less_than;
            else if (m == "BRANCH_LEQ")
                c = dravik::compare_t::less_or_equal;
            else
                refuse("non-supported node mode");
            if (!trees->has_split) {
                trees->compare   = c;
                trees->has_split = true;
            } else if (trees->compare != c) {
                refuse("mixed less-than and less-than-or-equal-to node comparisons");
            }
        }
    }

    // The trees' blocks and each tree's node ids. onnxruntime keeps ids in
    // 32 bits (and a tree id of -1 apart).
    void tree_blocks(const Lists& l, Trees* trees, const Refuse& refuse)
    {
        const std::vector<int64_t>& treeids = l.treeids->ints;
        const std::vector<int64_t>& nodeids = l.nodeids->ints;
        const size_t                N       = nodeids.size();
        for (size_t i = 0; i < N; i++) {
            if (treeids[i] < 0 || treeids[i] > 0x7FFFFFFF)
                refuse("tree id out of range");
            if (nodeids[i] < 0 || nodeids[i] > 0x7FFFFFFF)
                refuse("node id out of range");
            if (i > 0 && treeids[i] == treeids[i - 1])
                continue;
            if (!trees->tree_of.emplace(treeids[i], static_cast<uint32_t>(trees->tree_id.size())).second)
                refuse("the nodes of tree " + std::to_string(treeids[i]) + " are not listed together");
            trees->tree_id.push_back(treeids[i]);
            if (i > 0)
                trees->first.push_back(i);
        }
        const size_t T = trees->count();
        trees->first.push_back(N);
        if (T == 0)
            refuse("no trees found");
        trees->position.resize(T);
        for (size_t t = 0; t < T; t++)
            for (size_t i = trees->first[t]; i < trees->first[t + 1]; i++)
                if (!trees->position[t].emplace(nodeids[i], static_cast<uint32_t>(i - trees->first[t])).second)
                    refuse("tree " + std::to_string(trees->tree_id[t]) + " has duplicate node ids");
    }

    // The node lists as trees.
    Trees read_trees(const Lists& l, const Refuse& refuse)
    {
        Trees trees;
        node_modes(l, &trees, refuse);
        tree_blocks(l, &trees, refuse);
        return trees;
    }

    // Leaf weights per tree and node: a regressor's first entry, a
    // classifier's sums per class (class 1 for a classifier only) and which
    // classes a leaf has. Entries on inner nodes are passed over.
    struct LeafWeights {
        std::vector<std::vector<double>>  sum[2];
        std::vector<std::vector<uint8_t>> has;                 // bit c: the leaf has an entry of class c
        uint8_t                           used         = 0;    // bit c: some entry is of class c
        bool                              all_positive = true; // onnxruntime's test, over every entry
    };

    LeafWeights leaf_weights(const Lists& l, const Trees& trees, bool classifier, const Refuse& refuse)
    {
        const size_t M = l.w_nodes->ints.size();
        if (l.w_trees->ints.size() != M || l.weights.size() != M || l.w_ids->ints.size() != M)
            refuse("weight attribute lists of different lengths");
        LeafWeights  w;
        const size_t T = trees.count();
        w.has.resize(T);
        for (size_t t = 0; t < T; t++) {
            w.has[t].assign(trees.size(t), 0);
            for (int c = 0; c < (classifier ? 2 : 1); c++)
                w.sum[c].emplace_back(w.has[t].size(), 0.0);
        }
        for (size_t j = 0; j < M; j++) {
            const auto tree = trees.tree_of.find(l.w_trees->ints[j]);
            const auto node = tree == trees.tree_of.end() ? trees.position[0].end()
                                                          : trees.position[tree->second].find(l.w_nodes->ints[j]);
            if (tree == trees.tree_of.end() || node == trees.position[tree->second].end())
                refuse("\"" + std::string(classifier ? "class" : "target") + "_nodeids\" entry " + std::to_string(j)
                       + " names no node");
            const int64_t c = l.w_ids->ints[j];
            if (classifier && c != 0 && c != 1)
                refuse("non-supported class ids");
            w.used |= static_cast<uint8_t>(1u << c);
            w.all_positive = w.all_positive && !l.weights.negative(j);
            const uint32_t t = tree->second, k = node->second;
            if (!trees.leaf[trees.first[t] + k] || (!classifier && w.has[t][k]))
                continue;
            w.sum[c][t][k] += l.weights.at(j);
            w.has[t][k] |= static_cast<uint8_t>(1u << c);
        }
        return w;
    }

    // Whether some tree gives each row a weight of class c (else a row that
    // meets none is scored apart).
    bool every_row_meets(const Trees& trees, const LeafWeights& w, unsigned c)
    {
        for (size_t t = 0; t < trees.count(); t++) {
            bool all = true;
            for (size_t k = 0; k < w.has[t].size() && all; k++)
                all = !trees.leaf[trees.first[t] + k] || (w.has[t][k] >> c & 1);
            if (all)
                return true;
        }
        return false;
    }

    // How the leaves' weights give onnxruntime's score: s = base + the sum
    // over the trees of coef[0] x (the leaf's class-0 or target weight) +
    // coef[1] x (its class-1 weights). A binary classifier's probability of
    // its second class is s for a "probability" layout (a forest of
    // probabilities), sigmoid(s) for a logistic one.
    struct leaf_layout_t {
        double coef[2]  = { 0.0, 0.0 };
        double base     = 0.0;
        bool   logistic = false;
    };

    // A binary classifier's layout, from the classes its weights are on, its
    // base value and post transform, as onnxruntime scores them; layouts whose
    // probability no sum of trees gives are refused.
    leaf_layout_t binary_layout(const Lists& l, const Trees& trees, const LeafWeights& w, const Refuse& refuse)
    {
        const std::string& post = l.post_transform;
        if (w.used == 0)
            refuse("no class weights");
        if (l.base_values.size() > 1)
            refuse("non-supported base values (" + std::to_string(l.base_values.size()) + " for two classes)");
        if (post == "SOFTMAX_ZERO" && w.used != 1)
            refuse("non-supported post transform SOFTMAX_ZERO");
        const double  b0 = l.base_values.size() == 0 ? 0.0 : l.base_values.at(0);
        leaf_layout_t layout;
        if (w.used == 1) {
            // One score s, class 0's base included where a weight was met;
            // onnxruntime gives (1 - s, s) or (-s, s), and applies the
            // logistic function only when some weight is negative.
            layout.coef[0]  = 1.0;
            layout.base     = b0;
            layout.logistic = post == "LOGISTIC" && !w.all_positive;
            if (b0 != 0.0 && !every_row_meets(trees, w, 0))
                refuse("base value with rows that meet no class weight");
            return layout;
        }
        // Two scores; the base goes to class 0, and the probability of class
        // 1 is its score, its logistic function, or (SOFTMAX) the logistic
        // function of the scores' difference. A row that meets no weight of
        // class 1 is scored as one score would be, which agrees for weights
        // of class 1 alone under NONE, or under LOGISTIC when a weight is
        // negative.
        const bool agrees = w.used == 2 && (post == "NONE" || (post == "LOGISTIC" && !w.all_positive));
        if (!every_row_meets(trees, w, 1) && !agrees)
            refuse("rows that meet no weight of class 1");
        layout.coef[1]  = 1.0;
        layout.logistic = post != "NONE";
        if (post == "SOFTMAX" && w.used == 3) {
            layout.coef[0] = -1.0;
            layout.base    = -b0;
            if (b0 != 0.0 && !every_row_meets(trees, w, 0))
                refuse("base value with rows that meet no weight of class 0");
        }
        return layout;
    }

    // A split's strict test "x < threshold": a double input is compared with
    // a double threshold (or a float one widened, which is the float test for
    // float32 rows); swap: the file's true branch is the right child.
    import_util::strict_split_t strict_split(const Reals& values, size_t i, bool le)
    {
        if (values.d != nullptr)
            return le ? import_util::strict_split_from_le_f64((*values.d)[i])
                      : import_util::strict_split_t { import_util::strict_from_lt_f64((*values.d)[i]), false };
        return le ? import_util::strict_split_from_le_f32((*values.f)[i])
                  : import_util::strict_split_t { import_util::strict_from_lt_f32((*values.f)[i]), false };
    }

} // namespace

void ModelImport::parse_onnx(dravik::ensemble_t ensemble_kind)
{
    split_value_field_ = "nodes_values";
    std::string bytes;
    {
        std::ostringstream all;
        all << file_stream_.rdbuf();
        bytes = all.str();
    }
    const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes.data());
    Graph          graph;
    if (!decode_model(Wire { data, data + bytes.size() }, &graph))
        fail("malformed ONNX data");

    const Refuse      refuse { [this](const std::string& what) { fail(what); } };
    const Ensemble    ensemble   = read_ensemble(graph, refuse);
    const bool        classifier = ensemble.classifier;
    const Lists       lists      = read_lists(ensemble, refuse);
    const Trees       trees      = read_trees(lists, refuse);
    const LeafWeights weights    = leaf_weights(lists, trees, classifier, refuse);
    leaf_layout_t     layout;
    if (classifier) {
        layout = binary_layout(lists, trees, weights, refuse);
    } else {
        // onnxruntime adds base values only when there is one per target.
        layout.coef[0] = 1.0;
        layout.base    = lists.base_values.size() == 1 ? lists.base_values.at(0) : 0.0;
    }

    // What the stages found, in the ModelImport's settings and node arrays.
    task_       = classifier ? 0 : 1;
    task_valid_ = true;
    if (trees.has_split) {
        compare_type_       = trees.compare;
        compare_type_valid_ = true;
    }
    if (!classifier) {
        // Exp after the trees: a boosting model's exponential link.
        link_       = ensemble.exponential ? link_t::exponential : link_t::identity;
        link_valid_ = true;
        if (ensemble.exponential) {
            ensemble_type_       = 0;
            ensemble_type_valid_ = true;
        }
    } else if (layout.logistic) {
        ensemble_type_       = 0;
        link_                = link_t::logistic;
        link_valid_          = true;
        ensemble_type_valid_ = true;
    } else {
        ensemble_type_       = 1; // the leaves hold (shares of) probabilities
        ensemble_type_valid_ = true;
    }

    // A forest averages its trees: leaves scaled so that the mean gives the
    // file's sum (or its average), with the base value folded in.
    const size_t T          = trees.count();
    const double tree_count = static_cast<double>(T);
    double       scale      = 1.0;
    double       shift      = 0.0;
    double       base       = layout.base;
    if (ensemble_kind == dravik::ensemble_t::forest) {
        scale = lists.average ? 1.0 : tree_count;
        shift = base;
        base  = 0.0;
    } else if (lists.average) {
        scale = 1.0 / tree_count;
    }

    // A probability that is the sum of the weights is read as a forest of
    // probabilities, whose every leaf (scaled as the forest scales it) must
    // be one: else neither a forest nor a booster gives onnxruntime's score,
    // and the file is refused here with the reason. (Leaves that are not
    // finite are refused as such when the forest is built.)
    if (classifier && !layout.logistic) {
        std::string outside;
        bool        finite = true;
        for (size_t t = 0; t < T && finite; t++)
            for (size_t k = 0; k < trees.size(t); k++) {
                if (!trees.leaf[trees.first[t] + k])
                    continue;
                double s = 0.0;
                for (int c = 0; c < 2; c++)
                    if (layout.coef[c] != 0.0)
                        s += layout.coef[c] * weights.sum[c][t][k];
                const float v = static_cast<float>(s * tree_count + layout.base);
                finite        = finite && std::isfinite(v);
                if (outside.empty() && std::isfinite(v) && !(v >= 0.0f && v <= 1.0f))
                    outside = std::to_string(trees.tree_id[t]);
            }
        if (finite && !outside.empty())
            fail("non-supported class weights: tree " + outside
                 + " has a leaf outside [0, 1] as a forest's probability, and onnxruntime gives the weights' sum as"
                   " the probability of class 1"
                 + (lists.post_transform == "LOGISTIC" ? " (LOGISTIC applies only where a weight is negative)" : ""));
    }

    const std::vector<int64_t>& nodeids = lists.nodeids->ints;
    num_trees_                          = static_cast<uint32_t>(T);
    for (size_t t = 0; t < T; t++) {
        clear_working_tree();
        cur_tree_id_ = static_cast<uint32_t>(t);
        for (size_t k = 0; k < trees.size(t); k++) {
            const size_t i = trees.first[t] + k;
            cur_tree_node_id_.push_back(static_cast<uint32_t>(nodeids[i]));
            cur_tree_node_is_leaf_.push_back(trees.leaf[i]);
            if (trees.leaf[i]) {
                double s = 0.0;
                for (int c = 0; c < 2; c++)
                    if (layout.coef[c] != 0.0)
                        s += layout.coef[c] * weights.sum[c][t][k];
                cur_tree_node_leaf_value_.push_back(static_cast<float>(s * scale + shift));
                cur_tree_node_feature_.push_back(0);
                cur_tree_node_threshold_.push_back(0.0f);
                cur_tree_node_left_child_.push_back(0);
                cur_tree_node_right_child_.push_back(0);
                cur_tree_node_missing_left_.push_back(false);
                continue;
            }
            const auto yes = trees.position[t].find(lists.truenodes->ints[i]);
            const auto no  = trees.position[t].find(lists.falsenodes->ints[i]);
            if (yes == trees.position[t].end() || no == trees.position[t].end())
                fail("tree " + std::to_string(trees.tree_id[t]) + " has a child index out of range");
            const int64_t feature = lists.featureids->ints[i];
            if (feature < 0 || feature > 0x7FFFFFFF)
                fail("tree " + std::to_string(trees.tree_id[t]) + " has a split feature out of range");
            const auto s = strict_split(lists.values, i, lists.modes->strings[i] == "BRANCH_LEQ");
            cur_tree_node_leaf_value_.push_back(0.0f);
            cur_tree_node_feature_.push_back(static_cast<uint32_t>(feature));
            cur_tree_node_threshold_.push_back(s.threshold);
            cur_tree_node_left_child_.push_back(s.swap ? no->second : yes->second);
            cur_tree_node_right_child_.push_back(s.swap ? yes->second : no->second);
            cur_tree_node_missing_left_.push_back(lists.nan_to_true(i) != s.swap);
        }
        commit_tree(false);
    }

    num_classes_         = static_cast<uint32_t>(ensemble.labels.size());
    num_classes_valid_   = true;
    class_labels_        = ensemble.labels;
    base_score_          = base;
    base_score_valid_    = true;
    learning_rate_       = 1.0;
    learning_rate_valid_ = true;
}

} // namespace tree

// ONNX reader for one TreeEnsembleClassifier or TreeEnsembleRegressor of the
// ai.onnx.ml domain. The file is decoded as Protocol Buffers wire format by a
// small bounds-checked decoder of our own (ModelProto.graph -> GraphProto.node
// -> NodeProto.attribute); repeated numbers are taken packed or unpacked.
//
// Nodes are grouped by tree id; a tree's root is its first listed node, and
// child ids are node ids of the same tree. A binary classifier's positive
// score is the sum of the weights of the one class id it uses, or of class id
// 1 when it uses both. Splits are BRANCH_LT or BRANCH_LEQ, whose true branch
// becomes the left child (the right one for "x <= +inf", stored as
// "x >= -inf"); nodes_missing_value_tracks_true sends a missing value there too.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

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

    struct Attribute {
        std::string              name;
        std::vector<int64_t>     ints;
        std::vector<float>       floats;
        std::vector<std::string> strings;
        std::string              s;
        bool                     has_s = false;
        int64_t                  i     = 0;
        bool                     has_i = false;
    };

    struct Node {
        std::string              op_type;
        std::string              domain;
        std::vector<std::string> inputs;
        std::vector<std::string> outputs;
        std::vector<Wire>        attributes; // decoded on demand
    };

    std::string to_string(const Wire& w) { return std::string(reinterpret_cast<const char*>(w.p), w.e - w.p); }

    bool decode_attribute(Wire w, Attribute* a)
    {
        Field f;
        while (w.p < w.e) {
            if (!next_field(w, &f))
                return false;
            if (f.number == 1 && f.wire == 2) {
                a->name = to_string(f.bytes);
            } else if (f.number == 3 && f.wire == 0) {
                a->i     = static_cast<int64_t>(f.value);
                a->has_i = true;
            } else if (f.number == 4 && f.wire == 2) {
                a->s     = to_string(f.bytes);
                a->has_s = true;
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
                Wire packed = f.bytes;
                while (packed.p < packed.e) {
                    uint64_t v = 0;
                    if (!read_varint(packed, &v))
                        return false;
                    a->ints.push_back(static_cast<int64_t>(v));
                }
            } else if (f.number == 9 && f.wire == 2) {
                a->strings.push_back(to_string(f.bytes));
            }
        }
        return true;
    }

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
            else if (f.number == 4)
                n->op_type = to_string(f.bytes);
            else if (f.number == 5)
                n->attributes.push_back(f.bytes);
            else if (f.number == 7)
                n->domain = to_string(f.bytes);
        }
        return true;
    }

    bool decode_graph(Wire w, std::vector<Node>* nodes, std::vector<std::string>* inputs)
    {
        Field f;
        while (w.p < w.e) {
            if (!next_field(w, &f))
                return false;
            if (f.number == 1 && f.wire == 2) {
                nodes->emplace_back();
                if (!decode_node(f.bytes, &nodes->back()))
                    return false;
            } else if (f.number == 11 && f.wire == 2) {
                Wire  vi = f.bytes;
                Field g;
                while (vi.p < vi.e) {
                    if (!next_field(vi, &g))
                        return false;
                    if (g.number == 1 && g.wire == 2)
                        inputs->push_back(to_string(g.bytes));
                }
            }
        }
        return true;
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

    // ModelProto.graph (field 7); several occurrences merge.
    std::vector<Node>        nodes;
    std::vector<std::string> graph_inputs;
    {
        Wire  w { data, data + bytes.size() };
        Field f;
        while (w.p < w.e) {
            if (!next_field(w, &f))
                fail("malformed ONNX data");
            if (f.number == 7 && f.wire == 2 && !decode_graph(f.bytes, &nodes, &graph_inputs))
                fail("malformed ONNX data");
        }
    }

    const Node* ensemble = nullptr;
    for (const auto& n : nodes) {
        if (n.op_type.compare(0, 12, "TreeEnsemble") != 0)
            continue;
        if (ensemble != nullptr)
            fail("more than one tree ensemble");
        ensemble = &n;
    }
    if (ensemble == nullptr)
        fail("parse error 23");
    bool classifier = false;
    if (ensemble->op_type == "TreeEnsembleClassifier")
        classifier = true;
    else if (ensemble->op_type != "TreeEnsembleRegressor")
        fail("non-supported model type");

    // The ensemble must see the model's input unchanged: operators in front
    // of it (scalers, imputers) would be lost.
    {
        std::string input = ensemble->inputs.empty() ? std::string() : ensemble->inputs[0];
        for (int hops = 0;; hops++) {
            if (std::find(graph_inputs.begin(), graph_inputs.end(), input) != graph_inputs.end())
                break;
            const Node* producer = nullptr;
            for (const auto& n : nodes)
                if (std::find(n.outputs.begin(), n.outputs.end(), input) != n.outputs.end())
                    producer = &n;
            if (hops > 16 || producer == nullptr || (producer->op_type != "Cast" && producer->op_type != "Identity")
                || producer->inputs.empty())
                fail("non-supported operator in front of the tree ensemble");
            input = producer->inputs[0];
        }
    }

    std::vector<Attribute> attrs(ensemble->attributes.size());
    for (size_t i = 0; i < attrs.size(); i++)
        if (!decode_attribute(ensemble->attributes[i], &attrs[i]))
            fail("malformed ONNX data");
    auto find = [&](const char* name) -> const Attribute* {
        for (const auto& a : attrs)
            if (a.name == name)
                return &a;
        return nullptr;
    };
    auto need = [&](const char* name, const char* code) -> const Attribute& {
        const Attribute* a = find(name);
        if (a == nullptr)
            fail(std::string("parse error ") + code);
        return *a;
    };

    base_score_valid_ = false;
    std::vector<float> base_values;
    if (const Attribute* a = find("base_values"))
        base_values = a->floats;

    task_       = classifier ? 0 : 1;
    task_valid_ = true;

    // Leaf weights: per entry the node, tree and weight, and for a classifier its class.
    const Attribute* w_class_ids = nullptr;
    const Attribute* w_nodes   = nullptr;
    const Attribute* w_trees   = nullptr;
    const Attribute* w_weights = nullptr;
    std::vector<float> labels;
    if (classifier) {
        w_class_ids = &need("class_ids", "40");
        w_nodes     = &need("class_nodeids", "41");
        w_trees     = &need("class_treeids", "42");
        w_weights   = &need("class_weights", "43");
        const Attribute* int_labels    = find("classlabels_int64s");
        const Attribute* string_labels = find("classlabels_strings");
        if (int_labels == nullptr && string_labels == nullptr)
            fail("parse error 43b");
        if (int_labels != nullptr)
            for (int64_t v : int_labels->ints)
                labels.push_back(static_cast<float>(v));
        if (string_labels != nullptr) {
            for (const auto& s : string_labels->strings) {
                float v = 0.0f;
                if (!import_util::parse_real_text(s, &v))
                    fail("non-supported string class labels");
                labels.push_back(v);
            }
        }
    }

    const Attribute& falsenodes = need("nodes_falsenodeids", "44");
    const Attribute& featureids = need("nodes_featureids", "45");
    const Attribute& modes      = need("nodes_modes", "46");
    const Attribute& nodeids    = need("nodes_nodeids", "70");
    const Attribute& treeids    = need("nodes_treeids", "71");
    const Attribute& truenodes  = need("nodes_truenodeids", "72");
    const Attribute& values     = need("nodes_values", "73");
    if (!classifier) {
        w_nodes   = &need("target_nodeids", "74");
        w_trees   = &need("target_treeids", "75");
        w_weights = &need("target_weights", "76");
    }

    // What the node arrays cannot express.
    const Attribute* post = find("post_transform");
    const std::string post_transform = post != nullptr && post->has_s ? post->s : "NONE";
    if (classifier) {
        if (labels.size() > 2)
            fail("non-supported multi-class model");
        if (labels.size() < 2)
            fail("non-supported class labels");
        if (post_transform == "NONE") {
            ensemble_type_ = 1; // the leaves hold (shares of) probabilities
        } else if (post_transform == "LOGISTIC") {
            ensemble_type_ = 0;
            link_          = link_t::logistic;
            link_valid_    = true;
        } else {
            fail("non-supported post transform " + post_transform);
        }
        ensemble_type_valid_ = true;
    } else {
        if (post_transform != "NONE")
            fail("non-supported post transform " + post_transform);
        const Attribute* n_targets = find("n_targets");
        if (n_targets != nullptr && n_targets->has_i && n_targets->i != 1)
            fail("non-supported multi-target model");
        if (const Attribute* target_ids = find("target_ids"))
            for (int64_t v : target_ids->ints)
                if (v != 0)
                    fail("non-supported multi-target model");
        link_       = link_t::identity;
        link_valid_ = true;
    }
    bool average = false;
    if (const Attribute* agg = find("aggregate_function")) {
        if (agg->s == "AVERAGE")
            average = true;
        else if (agg->s != "SUM")
            fail("non-supported aggregate function " + agg->s);
    }

    // Node lists.
    const size_t N = nodeids.ints.size();
    if (falsenodes.ints.size() != N || featureids.ints.size() != N || modes.strings.size() != N
        || treeids.ints.size() != N || truenodes.ints.size() != N || values.floats.size() != N)
        fail("node attribute lists of different lengths");
    // A set entry sends a missing value down the true branch (the left child
    // here); without the list every missing value takes the false branch.
    const Attribute* tracks_true = find("nodes_missing_value_tracks_true");
    if (tracks_true != nullptr && !tracks_true->ints.empty() && tracks_true->ints.size() != N)
        fail("node attribute lists of different lengths");
    auto nan_to_true = [&](size_t i) {
        return tracks_true != nullptr && !tracks_true->ints.empty() && tracks_true->ints[i] != 0;
    };
    std::vector<bool> leaf(N);
    for (size_t i = 0; i < N; i++) {
        const std::string& m = modes.strings[i];
        if (m == "LEAF") {
            leaf[i] = true;
            continue;
        }
        dravik::compare_t c;
        if (m == "BRANCH_LT")
            c = dravik::compare_t::less_than;
        else if (m == "BRANCH_LEQ")
            c = dravik::compare_t::less_or_equal;
        else
            fail("non-supported node mode");
        if (!compare_type_valid_) {
            compare_type_       = c;
            compare_type_valid_ = true;
        } else if (compare_type_ != c) {
            fail("mixed less-than and less-than-or-equal-to node comparisons");
        }
    }

    // Trees 0 .. T-1, each with at least one node, so T <= N.
    int64_t max_tree = -1;
    for (int64_t t : treeids.ints) {
        if (t < 0 || static_cast<uint64_t>(t) >= N)
            fail("tree id out of range");
        max_tree = std::max(max_tree, t);
    }
    const size_t                     T = static_cast<size_t>(max_tree + 1);
    std::vector<std::vector<size_t>> members(T);
    for (size_t i = 0; i < N; i++)
        members[treeids.ints[i]].push_back(i);
    for (size_t t = 0; t < T; t++)
        if (members[t].empty())
            fail("tree " + std::to_string(t) + " has no nodes");

    std::vector<std::unordered_map<int64_t, uint32_t>> position(T);
    for (size_t t = 0; t < T; t++) {
        for (size_t k = 0; k < members[t].size(); k++)
            if (!position[t].emplace(nodeids.ints[members[t][k]], static_cast<uint32_t>(k)).second)
                fail("tree " + std::to_string(t) + " has duplicate node ids");
    }

    // Leaf values from the weight entries.
    const size_t M = w_nodes->ints.size();
    if (w_trees->ints.size() != M || w_weights->floats.size() != M
        || (w_class_ids != nullptr && w_class_ids->ints.size() != M))
        fail("weight attribute lists of different lengths");
    int64_t positive = 0;
    if (w_class_ids != nullptr) {
        bool used[2] = { false, false };
        for (int64_t c : w_class_ids->ints) {
            if (c != 0 && c != 1)
                fail("non-supported class ids");
            used[c] = true;
        }
        positive = used[1] ? 1 : 0;
        if (used[0] && used[1] && post_transform == "LOGISTIC")
            fail("non-supported class ids");
    }
    std::vector<std::vector<double>> leaf_sum(T);
    for (size_t t = 0; t < T; t++)
        leaf_sum[t].assign(members[t].size(), 0.0);
    for (size_t j = 0; j < M; j++) {
        const int64_t t = w_trees->ints[j];
        if (t < 0 || static_cast<uint64_t>(t) >= T)
            fail("parse error 77");
        const auto it = position[t].find(w_nodes->ints[j]);
        if (it == position[t].end() || !leaf[members[t][it->second]])
            fail("parse error 77");
        if (w_class_ids == nullptr || w_class_ids->ints[j] == positive)
            leaf_sum[t][it->second] += w_weights->floats[j];
    }

    double base = 0.0;
    if (base_values.size() == 1)
        base = base_values[0];
    else if (base_values.size() == 2 && classifier && positive == 1)
        base = base_values[1];
    else if (!base_values.empty())
        fail("non-supported base values");

    // A forest averages its trees: leaves scaled so that the mean gives the
    // file's sum (or its average), with the base value folded in.
    const double tree_count = static_cast<double>(T);
    double       scale      = 1.0;
    double       shift      = 0.0;
    if (ensemble_kind == dravik::ensemble_t::forest) {
        scale = average ? 1.0 : tree_count;
        shift = base;
        base  = 0.0;
    } else if (average) {
        scale = 1.0 / tree_count;
    }

    num_trees_ = static_cast<uint32_t>(T);
    for (size_t t = 0; t < T; t++) {
        clear_working_tree();
        cur_tree_id_ = static_cast<uint32_t>(t);
        for (size_t k = 0; k < members[t].size(); k++) {
            const size_t i = members[t][k];
            cur_tree_node_id_.push_back(static_cast<uint32_t>(nodeids.ints[i]));
            cur_tree_node_is_leaf_.push_back(leaf[i]);
            if (leaf[i]) {
                cur_tree_node_leaf_value_.push_back(static_cast<float>(leaf_sum[t][k] * scale + shift));
                cur_tree_node_feature_.push_back(0);
                cur_tree_node_threshold_.push_back(0.0f);
                cur_tree_node_left_child_.push_back(0);
                cur_tree_node_right_child_.push_back(0);
                cur_tree_node_missing_left_.push_back(false);
                continue;
            }
            const auto yes = position[t].find(truenodes.ints[i]);
            const auto no  = position[t].find(falsenodes.ints[i]);
            if (yes == position[t].end() || no == position[t].end())
                fail("tree " + std::to_string(t) + " has a child index out of range");
            if (featureids.ints[i] < 0 || featureids.ints[i] > 0x7FFFFFFF)
                fail("tree " + std::to_string(t) + " has a split feature out of range");
            const float                       v = values.floats[i];
            const import_util::strict_split_t s = modes.strings[i] == "BRANCH_LEQ"
                ? import_util::strict_split_from_le_f32(v)
                : import_util::strict_split_t { import_util::strict_from_lt_f32(v), false };
            cur_tree_node_leaf_value_.push_back(0.0f);
            cur_tree_node_feature_.push_back(static_cast<uint32_t>(featureids.ints[i]));
            cur_tree_node_threshold_.push_back(s.threshold);
            cur_tree_node_left_child_.push_back(s.swap ? no->second : yes->second);
            cur_tree_node_right_child_.push_back(s.swap ? yes->second : no->second);
            cur_tree_node_missing_left_.push_back(nan_to_true(i) != s.swap);
        }
        commit_tree(false);
    }

    num_classes_       = static_cast<uint32_t>(labels.size());
    num_classes_valid_ = true;
    class_labels_      = labels;
    base_score_        = base;
    base_score_valid_  = true;
    learning_rate_       = 1.0;
    learning_rate_valid_ = true;
}

} // namespace tree

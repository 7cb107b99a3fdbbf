// Booster methods: booster_fit, booster_predict, booster_apply,
// booster_optimize_trees, booster_import, booster_export, and the booster
// cache's booster_cache and booster_delete. A booster travels between them as bytes in the model-byte
// capsule; a compressed booster may also sit in the booster cache, whose id
// the Python side passes beside the capsule.
//
// booster_fit reads its parameters from four dictionaries. A missing key
// keeps its default; a value of the wrong type or out of range raises
// TypeError naming the key; a key that is not read, or that the fit makes no
// use of, is named in a warning.
#include "Common.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "BoosterBuilder.h"
#include "BoosterModel.h"
#include "ModelCache.h"
#include "ModelExchange.h"

ModelCache<dravik::BoosterModel> boosterManager;

uint64_t remember_booster(dravik::BoosterModel model) { return boosterManager.remember(model); }

namespace {

void type_error(PyObject* m, const std::string& msg) { PyErr_SetString(dravik_type_error_type(m), msg.c_str()); }

// Dense arrays only: a non-empty indices or offsets array means sparse data.
bool check_dense(PyObject* m, PyArrayObject* py_indptr, PyArrayObject* py_indices, PyArrayObject* py_data,
                 PyArrayObject* py_labs, const char* what)
{
    return check_dense_only(m, py_indptr, py_indices, py_data, py_labs,
                            std::string("Boosters take dense data only: the indptr and indices of the ") + what
                                + " must be empty.");
}

// ---- dictionary values ------------------------------------------------------

// The objectives' names in the "objective" key.
const struct {
    const char* name;
    uint32_t    code;
} kObjectiveNames[] = { { "logloss", dravik::BoosterParams::logloss },
                        { "mse", dravik::BoosterParams::mse },
                        { "cross_entropy", dravik::BoosterParams::cross_entropy },
                        { "softmax", dravik::BoosterParams::softmax },
                        { "poisson", dravik::BoosterParams::poisson },
                        { "quantile", dravik::BoosterParams::quantile } };

// The peers' names of our objectives (XGBoost, LightGBM, scikit-learn), named
// in the refusal: a user coming from them meets that first.
const struct {
    const char* peer;
    const char* ours;
} kPeerObjectives[] = { { "reg:squarederror", "\"mse\"" },
                        { "regression", "\"mse\"" },
                        { "regression_l2", "\"mse\"" },
                        { "l2", "\"mse\"" },
                        { "mean_squared_error", "\"mse\"" },
                        { "squared_error", "\"mse\"" },
                        { "binary:logistic", "\"logloss\"" },
                        { "binary:logitraw", "\"logloss\"" },
                        { "binary", "\"logloss\"" },
                        { "log_loss", "\"logloss\" for two classes, \"softmax\" for more" },
                        { "reg:logistic", "\"cross_entropy\"" },
                        { "xentropy", "\"cross_entropy\"" },
                        { "multi:softprob", "\"softmax\"" },
                        { "multi:softmax", "\"softmax\"" },
                        { "multiclass", "\"softmax\"" },
                        { "count:poisson", "\"poisson\"" },
                        { "reg:quantileerror", "\"quantile\"" } };

// The peers' names of our keys, named beside an unread key. dict null: one
// of booster_fit's arguments. Only names whose parameter does what ours does.
struct PeerKey {
    const char* peer;
    const char* dict;
    const char* key;
    const char* remark;
};
constexpr const char* kDepthRemark
    = ", and \"min_max_depth\": each round draws its depth from \"min_max_depth\", 1 by default, to "
      "\"max_max_depth\", so \"max_max_depth\" alone gives rounds of random depth";
const PeerKey kPeerKeys[] = {
    { "n_estimators", "general", "num_round", "" },
    { "num_boost_round", "general", "num_round", "" },
    { "num_iterations", "general", "num_round", "" },
    { "num_iteration", "general", "num_round", "" },
    { "num_rounds", "general", "num_round", "" },
    { "nrounds", "general", "num_round", "" },
    { "n_iter", "general", "num_round", "" },
    { "num_tree", "general", "num_round", "" },
    { "num_trees", "general", "num_round", "" },
    { "max_iter", "general", "num_round", "" },
    { "eta", "general", "learning_rate", "" },
    { "shrinkage_rate", "general", "learning_rate", "" },
    { "seed", "general", "random_state", "" },
    { "random_seed", "general", "random_state", "" },
    { "nthread", "general", "num_threads", "" },
    { "nthreads", "general", "num_threads", "" },
    { "num_thread", "general", "num_threads", "" },
    { "n_jobs", "general", "num_threads", "" },
    { "loss", "general", "objective", "" },
    { "objective_type", "general", "objective", "" },
    { "application", "general", "objective", "" },
    { "app", "general", "objective", "" },
    { "early_stopping_round", "general", "early_stopping_rounds", "" },
    { "early_stopping", "general", "early_stopping_rounds", "" },
    { "n_iter_no_change", "general", "early_stopping_rounds", "" },
    { "verbose_eval", "general", "verbose", "" },
    { "max_depth", "general", "max_max_depth", kDepthRemark },
    { "num_class", nullptr, "num_classes", "" },
    { "num_classes", nullptr, "num_classes", "" },
    { "tree_method", "trees", "use_histograms", ": True for histograms, False for the exact search" },
    { "max_bin", "trees", "hist_nbins", "" },
    { "max_bins", "trees", "hist_nbins", "" },
    { "lambda", "trees", "lambda_l2", "" },
    { "reg_lambda", "trees", "lambda_l2", "" },
    { "l2_regularization", "trees", "lambda_l2", "" },
    { "bagging_fraction", "trees", "subsample", "" },
    { "bagging", "trees", "subsample", "" },
    { "sub_row", "trees", "subsample", "" },
    { "feature_fraction", "trees", "colsample_bytree", "" },
    { "sub_feature", "trees", "colsample_bytree", "" },
    { "max_leaf_output", "trees", "max_delta_step", "" },
    { "max_tree_output", "trees", "max_delta_step", "" },
    { "quantile_alpha", "trees", "alpha", "" },
    { "quantile", "trees", "alpha", "" },
    { "device", "trees", "use_gpu", ", and the argument gpu_ids" },
    { "device_type", "trees", "use_gpu", ", and the argument gpu_ids" },
};

// Our keys whose names the peers give to other parameters, said when one
// stands in the wrong dictionary.
const struct {
    const char* key;
    const char* what;
} kOwnKeyMeanings[] = { { "gamma", "the random features' kernel width, not a split's least loss reduction" },
                        { "alpha", "the quantile level, not an L1 penalty" } };

// Reads dict[key] into a value of the record; absent keys leave the default.
// It notes every key it is asked for, so that the keys nobody reads can be
// named afterwards.
class DictReader {
public:
    DictReader(PyObject* m, PyObject* dict)
        : m_(m)
        , dict_(dict)
    {
    }

    PyObject* dict() const { return dict_; }
    bool      reads(const char* key) const
    {
        return std::any_of(asked_, asked_ + n_asked_, [key](const char* k) { return std::strcmp(k, key) == 0; });
    }
    // Every key of the dictionary is one that was asked for.
    bool all_read() const { return PyDict_Size(dict_) == n_found_; }

    // Integers (Python int or numpy integer, not bool) in [lo, hi].
    bool integer(const char* key, long long lo, long long hi, long long& out)
    {
        PyObject* v = get(key);
        if (v == nullptr)
            return true;
        long long x        = 0;
        bool      is_int   = !PyBool_Check(v) && (PyLong_Check(v) || PyArray_IsScalar(v, Integer));
        int       overflow = 0;
        if (is_int) {
            PyObject* idx = PyNumber_Index(v);
            if (idx == nullptr) {
                PyErr_Clear();
                is_int = false;
            } else {
                x = PyLong_AsLongLongAndOverflow(idx, &overflow);
                Py_DECREF(idx);
                if (x == -1 && PyErr_Occurred()) {
                    PyErr_Clear();
                    overflow = 1;
                }
            }
        }
        if (!is_int || overflow != 0 || x < lo || x > hi) {
            type_error(m_, std::string("The value of \"") + key + "\" must be an integer between " + std::to_string(lo)
                               + " and " + std::to_string(hi) + ".");
            return false;
        }
        out = x;
        return true;
    }

    bool u32(const char* key, uint32_t& field, long long lo = 0, long long hi = UINT32_MAX)
    {
        long long x = field;
        if (!integer(key, lo, hi, x))
            return false;
        field = static_cast<uint32_t>(x);
        return true;
    }

    // Real numbers (float, int or numpy number, not bool), finite, in [lo, hi];
    // lo_open excludes lo itself.
    bool real(const char* key, double& field, double lo, double hi, bool lo_open = false)
    {
        PyObject* v = get(key);
        if (v == nullptr)
            return true;
        const bool is_num = !PyBool_Check(v) && !PyArray_IsScalar(v, Bool)
                         && (PyFloat_Check(v) || PyLong_Check(v) || PyArray_IsScalar(v, Number));
        double x = std::numeric_limits<double>::quiet_NaN();
        if (is_num) {
            x = PyFloat_AsDouble(v);
            if (x == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                x = std::numeric_limits<double>::quiet_NaN();
            }
        }
        // NaN fails every comparison, so it is refused here too.
        const bool in_range = std::isfinite(x) && (lo_open ? x > lo : x >= lo) && x <= hi;
        if (!is_num || !in_range) {
            std::string range;
            if (lo == -std::numeric_limits<double>::max() && hi == std::numeric_limits<double>::max())
                range = "a finite number";
            else if (hi == std::numeric_limits<double>::max())
                range = std::string("a finite number ") + (lo_open ? "greater than " : "of at least ") + fmt(lo);
            else
                range = std::string("a number ") + (lo_open ? "above " : "from ") + fmt(lo) + " to " + fmt(hi);
            type_error(m_, std::string("The value of \"") + key + "\" must be " + range + ".");
            return false;
        }
        field = x;
        return true;
    }

    // As real, narrowed to float32 (the narrowed value must stay finite).
    bool real32(const char* key, float& field, double lo, double hi, bool lo_open = false)
    {
        double x = field;
        if (!real(key, x, lo, std::min<double>(hi, std::numeric_limits<float>::max()), lo_open))
            return false;
        field = static_cast<float>(x);
        return true;
    }

    // True or False (Python or numpy bool).
    bool flag(const char* key, bool& field)
    {
        PyObject* v = get(key);
        if (v == nullptr)
            return true;
        if (PyBool_Check(v) || PyArray_IsScalar(v, Bool)) {
            field = PyObject_IsTrue(v) == 1;
            return true;
        }
        type_error(m_, std::string("The value of \"") + key + "\" must be True or False.");
        return false;
    }

    bool objective(const char* key, uint32_t& field)
    {
        PyObject* v = get(key);
        if (v == nullptr)
            return true;
        const char* s = PyUnicode_Check(v) ? PyUnicode_AsUTF8(v) : nullptr;
        if (s == nullptr) {
            PyErr_Clear();
            type_error(m_, std::string("The value of \"") + key + "\" must be a string.");
            return false;
        }
        // A name that matches none of the six is refused: a mistyped name
        // must not train another objective.
        std::string accepted;
        for (const auto& n : kObjectiveNames) {
            if (std::strcmp(s, n.name) == 0) {
                field = n.code;
                return true;
            }
            accepted += std::string(accepted.empty() ? "\"" : ", \"") + n.name + "\"";
        }
        std::string peer;
        for (const auto& n : kPeerObjectives)
            if (std::strcmp(s, n.peer) == 0)
                peer = std::string("; for \"") + s + "\" give " + n.ours;
        type_error(m_, std::string("The value of \"") + key + "\" must be one of " + accepted + peer + ".");
        return false;
    }

private:
    PyObject* get(const char* key)
    {
        // A dictionary has at most 12 keys; one past the room would only be
        // named as unread.
        if (n_asked_ < kMaxKeys)
            asked_[n_asked_++] = key;
        PyObject* v = PyDict_GetItemString(dict_, key);
        n_found_ += v != nullptr;
        return v;
    }

    static std::string fmt(double v)
    {
        char buf[64];
        std::snprintf(buf, sizeof(buf), "%g", v);
        return buf;
    }

    static constexpr int kMaxKeys = 16;

    PyObject*   m_;
    PyObject*   dict_;
    const char* asked_[kMaxKeys] = {};
    int         n_asked_         = 0;
    Py_ssize_t  n_found_         = 0;
};

constexpr double kMax = std::numeric_limits<double>::max();

// A key that no reader asked for changes nothing; name each one in a
// UserWarning, as the peers' boosters do, with the dictionary that reads it
// where it stands in the wrong one and our key beside a peer's name. False
// when the warning is raised as an error (-W error).
bool warn_unread_keys(const DictReader* const (&readers)[4])
{
    static const char* const names[4] = { "general", "trees", "ridge", "features" };
    std::string              unread;
    for (int i = 0; i < 4; i++) {
        if (readers[i]->all_read())
            continue;
        PyObject*  key = nullptr;
        PyObject*  value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(readers[i]->dict(), &pos, &key, &value)) {
            const char* text = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
            if (text == nullptr)
                PyErr_Clear();
            else if (readers[i]->reads(text))
                continue;
            PyObject* repr = PyObject_Repr(key);
            if (repr == nullptr)
                return false;
            const char* shown = PyUnicode_AsUTF8(repr);
            if (shown == nullptr) {
                Py_DECREF(repr);
                return false;
            }
            unread += std::string(unread.empty() ? "" : ", ") + shown + " in " + names[i];
            Py_DECREF(repr);
            for (int j = 0; text != nullptr && j < 4; j++) {
                if (j == i || !readers[j]->reads(text))
                    continue;
                unread += std::string(" (a key of ") + names[j];
                for (const auto& k : kOwnKeyMeanings)
                    if (std::strcmp(text, k.key) == 0)
                        unread += std::string(": ") + k.what;
                unread += ")";
            }
            for (const PeerKey& k : kPeerKeys) {
                if (text == nullptr || std::strcmp(text, k.peer) != 0)
                    continue;
                unread += k.dict != nullptr ? std::string(" (use \"") + k.key + "\" in " + k.dict
                                            : std::string(" (use the argument ") + k.key;
                unread += std::string(k.remark) + ")";
            }
        }
    }
    if (unread.empty())
        return true;
    const std::string msg = "booster_fit does not read these dictionary keys, which change nothing: " + unread + ".";
    return PyErr_WarnEx(PyExc_UserWarning, msg.c_str(), 1) == 0;
}

const char* objective_name(uint32_t code)
{
    for (const auto& n : kObjectiveNames)
        if (n.code == code)
            return n.name;
    return "mse";
}

// Keys that are read but that this fit has no use for: the quantile level and
// weight floor under another objective, the kernel-ridge and random-feature
// keys when every round is a tree, early stopping without validation data.
// XGBoost names such parameters as not used, and LightGBM says when it drops
// early stopping. False when the warning is raised as an error.
bool warn_unused_keys(PyObject* general, PyObject* trees, PyObject* ridge, PyObject* features,
                      const dravik::BoosterParams& p, bool has_val)
{
    std::string unused;
    auto        note = [&](PyObject* dict, const char* dict_name, const char* key, const std::string& why) {
        if (PyDict_GetItemString(dict, key) != nullptr)
            unused += std::string(unused.empty() ? "" : ", ") + "'" + key + "' in " + dict_name + " (" + why + ")";
    };
    if (p.objective != dravik::BoosterParams::quantile) {
        const std::string why = std::string("read by the \"quantile\" objective only, not \"")
            + objective_name(p.objective) + "\"";
        note(trees, "trees", "alpha", why);
        note(trees, "trees", "min_h_quantile", why);
    }
    if (p.select_probability >= 1.0f) {
        const std::string why = "read by kernel-ridge rounds only; \"select_probability\" 1 makes every round a tree";
        note(ridge, "ridge", "regularizer", why);
        note(ridge, "ridge", "fit_intercept", why);
        note(features, "features", "gamma", why);
        note(features, "features", "n_components", why);
    }
    if (!has_val)
        note(general, "general", "early_stopping_rounds", "no validation data given");
    if (unused.empty())
        return true;
    const std::string msg = "booster_fit makes no use of these dictionary keys in this fit, which change no "
                            "prediction: " + unused + ".";
    return PyErr_WarnEx(PyExc_UserWarning, msg.c_str(), 1) == 0;
}

// The record from the four dictionaries, in the order of their keys.
bool read_params(PyObject* m, PyObject* general, PyObject* trees, PyObject* ridge, PyObject* features,
                 dravik::BoosterParams& p, bool& compress)
{
    DictReader g(m, general), t(m, trees), r(m, ridge), f(m, features);
    long long  threads = p.n_threads;
    if (!g.integer("num_threads", 0, kMaxThreadCount, threads))
        return false;
    // 0: every core.
    p.n_threads = static_cast<uint32_t>(omp_threads_for(threads));
    if (!g.u32("num_round", p.num_round) || !g.objective("objective", p.objective))
        return false;
    // Without a base score a quantile fit starts from the labels' alpha-quantile.
    if (p.objective == dravik::BoosterParams::quantile)
        p.base_score = dravik::BoosterParams::base_score_from_labels;
    if (!g.u32("min_max_depth", p.min_max_depth) || !g.u32("max_max_depth", p.max_max_depth)
        || !g.u32("early_stopping_rounds", p.early_stopping_rounds) || !g.u32("random_state", p.random_state)
        || !g.real("base_score", p.base_score, -kMax, kMax) || !g.real("learning_rate", p.learning_rate, 0.0, kMax, true)
        || !g.flag("verbose", p.verbose) || !g.flag("enable_profile", p.enable_profile)
        || !g.flag("compress_trees", compress))
        return false;
    if (p.min_max_depth > p.max_max_depth) {
        type_error(m, "The value of \"min_max_depth\" must not exceed that of \"max_max_depth\".");
        return false;
    }
    if (!t.flag("use_histograms", p.use_histograms) || !t.u32("hist_nbins", p.hist_nbins, 1)
        || !t.real32("colsample_bytree", p.colsample_bytree, 0.0, 1.0, true)
        || !t.real32("subsample", p.subsample, 0.0, 1.0, true)
        || !t.real32("select_probability", p.select_probability, 0.0, 1.0)
        || !t.real("lambda_l2", p.lambda_l2, 0.0, kMax) || !t.real("max_delta_step", p.max_delta_step, 0.0, kMax)
        || !t.real("alpha", p.alpha, 0.0, 1.0) || !t.real("min_h_quantile", p.min_h_quantile, 0.0, kMax))
        return false;
    if (!r.real("regularizer", p.regularizer, 0.0, kMax) || !r.flag("fit_intercept", p.fit_intercept))
        return false;
    if (!f.real32("gamma", p.gamma, 0.0, kMax) || !f.u32("n_components", p.n_components))
        return false;
    if (!t.flag("use_gpu", p.use_gpu))
        return false;
    return warn_unread_keys({ &g, &t, &r, &f });
}

bool read_gpu_ids(PyObject* m, PyArrayObject* py_gpu_ids, std::vector<uint32_t>& ids)
{
    if (PyArray_TYPE(py_gpu_ids) != NPY_UINT32) {
        type_error(m, "The elements gpu_ids have the wrong type. Expected type: uint32.");
        return false;
    }
    if (PyArray_NDIM(py_gpu_ids) > 1) {
        type_error(m, "gpu_ids must be a one-dimensional array.");
        return false;
    }
    const npy_intp n = PyArray_SIZE(py_gpu_ids);
    for (npy_intp i = 0; i < n; i++)
        ids.push_back(*static_cast<const uint32_t*>(PyArray_GETPTR1(py_gpu_ids, i)));
    if (ids.empty())
        ids.push_back(0);
    return true;
}

PyObject* owned_array(int nd, npy_intp* dims, int typenum)
{
    // PyArray_SimpleNew allocates the buffer and owns it.
    return PyArray_SimpleNew(nd, dims, typenum);
}

} // namespace

// ---- booster_fit --------------------------------------------------------------

wrapperError_t __booster_fit(PyObject* m, dravik::DenseDataset data, dravik::DenseDataset val_data,
                             const dravik::BoosterParams& params, PyObject*& importances, uint32_t& n_regressors,
                             const float* sample_weight, const float* sample_weight_val, bool compress,
                             uint64_t& cache_id, PyObject* capsule)
{
    DRAVIK_TRY
    dravik::BoosterBuilder builder(data, val_data, params);
    builder.init();
    builder.build(sample_weight, sample_weight_val, nullptr);
    const uint32_t num_ft = data.data_->num_ft;
    PyObject*      arr    = nullptr;
    if (params.aggregate_importances) {
        npy_intp dims[1] = { static_cast<npy_intp>(num_ft) };
        arr              = owned_array(1, dims, NPY_DOUBLE);
        if (arr == nullptr)
            return 1;
    } else {
        const uint32_t S       = builder.get_full_feature_importances_size();
        npy_intp       dims[2] = { static_cast<npy_intp>(S / num_ft), static_cast<npy_intp>(num_ft) };
        arr                    = owned_array(2, dims, NPY_DOUBLE);
        if (arr == nullptr)
            return 1;
    }
    try {
        double* out = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr)));
        if (params.aggregate_importances)
            builder.get_feature_importances(out, num_ft);
        else
            builder.get_full_feature_importances(out, builder.get_full_feature_importances_size());
        dravik::BoosterModel model = builder.get_model();
        if (compress) {
            model.compress(data);
            cache_id = remember_booster(model);
        }
        std::vector<uint8_t>* bytes = model_bytes_for_write(m, capsule);
        if (bytes == nullptr) {
            Py_DECREF(arr);
            return 1;
        }
        model.get(*bytes);
        n_regressors = model.get_n_regressors();
    } catch (...) {
        Py_DECREF(arr);
        throw;
    }
    importances = arr;
    return 0;
    DRAVIK_CATCH(m, 1)
}

PyObject* booster_fit(PyObject* m, PyObject* args)
{
    PyObject *     general = nullptr, *tree_dict = nullptr, *ridge_dict = nullptr, *feat_dict = nullptr;
    long long      num_ex, num_ft, val_num_ex, val_num_ft, num_classes, aggregate;
    PyArrayObject *py_indptr = nullptr, *py_indices = nullptr, *py_data = nullptr, *py_labs = nullptr;
    PyArrayObject *py_val_indptr = nullptr, *py_val_indices = nullptr, *py_val_data = nullptr, *py_val_labs = nullptr;
    PyArrayObject *py_sw = nullptr, *py_sw_val = nullptr, *py_gpu_ids = nullptr;
    PyObject*      capsule = nullptr;
    if (!PyArg_ParseTuple(args, "O!O!O!O!LLO!O!O!O!LLO!O!O!O!O!O!LO!LO", &PyDict_Type, &general, &PyDict_Type,
                          &tree_dict, &PyDict_Type, &ridge_dict, &PyDict_Type, &feat_dict, &num_ex, &num_ft,
                          &PyArray_Type, &py_indptr, &PyArray_Type, &py_indices, &PyArray_Type, &py_data,
                          &PyArray_Type, &py_labs, &val_num_ex, &val_num_ft, &PyArray_Type, &py_val_indptr,
                          &PyArray_Type, &py_val_indices, &PyArray_Type, &py_val_data, &PyArray_Type, &py_val_labs,
                          &PyArray_Type, &py_sw, &PyArray_Type, &py_sw_val, &num_classes, &PyArray_Type, &py_gpu_ids,
                          &aggregate, &capsule))
        return nullptr;

    dravik::BoosterParams params;
    bool                  compress = false;
    if (!read_params(m, general, tree_dict, ridge_dict, feat_dict, params, compress))
        return nullptr;
    if (!check_u32(m, num_classes, "num_classes"))
        return nullptr;
    params.num_classes           = static_cast<uint32_t>(num_classes);
    params.aggregate_importances = aggregate != 0;
    if (params.use_gpu && !read_gpu_ids(m, py_gpu_ids, params.gpu_ids))
        return nullptr;

    if (!check_u32(m, num_ex, "num_ex") || !check_u32(m, num_ft, "num_ft"))
        return nullptr;
    const bool has_val = val_num_ex > 0;
    if (!warn_unused_keys(general, tree_dict, ridge_dict, feat_dict, params, has_val))
        return nullptr;
    if (has_val) {
        if (!check_u32(m, val_num_ex, "val_num_ex") || !check_u32(m, val_num_ft, "val_num_ft"))
            return nullptr;
        if (val_num_ft != num_ft) {
            type_error(m, "The validation data must have as many features as the training data (num_ft).");
            return nullptr;
        }
    }
    if (check_numpy_sample_weight(m, py_sw, static_cast<uint64_t>(num_ex)))
        return nullptr;
    if (has_val && check_numpy_sample_weight(m, py_sw_val, static_cast<uint64_t>(val_num_ex)))
        return nullptr;
    const float* sw     = array_size(py_sw) > 0 ? static_cast<const float*>(PyArray_DATA(py_sw)) : nullptr;
    const float* sw_val = has_val && array_size(py_sw_val) > 0 ? static_cast<const float*>(PyArray_DATA(py_sw_val))
                                                               : nullptr;

    if (!check_dense(m, py_indptr, py_indices, py_data, py_labs, "training data"))
        return nullptr;
    if (check_array_size(m, py_labs, static_cast<uint64_t>(num_ex), "labs"))
        return nullptr;
    if (has_val) {
        if (!check_dense(m, py_val_indptr, py_val_indices, py_val_data, py_val_labs, "validation data"))
            return nullptr;
        if (check_array_size(m, py_val_labs, static_cast<uint64_t>(val_num_ex), "validation labs"))
            return nullptr;
    }
    // Check the capsule before the work, not after.
    if (model_bytes_for_read(m, capsule) == nullptr)
        return nullptr;

    dravik::DenseDataset data, val_data;
    if (make_dense_dataset_api(m, static_cast<uint32_t>(num_ex), static_cast<uint32_t>(num_ft), py_data, py_labs,
                               data))
        return nullptr;
    if (has_val) {
        if (make_dense_dataset_api(m, static_cast<uint32_t>(val_num_ex), static_cast<uint32_t>(val_num_ft),
                                   py_val_data, py_val_labs, val_data))
            return nullptr;
    } else {
        val_data = dravik::DenseDataset();
    }
    if (params.objective == dravik::BoosterParams::logloss
        && !warn_two_class_labels("booster_fit", static_cast<const float*>(PyArray_DATA(py_labs)),
                                  static_cast<uint64_t>(num_ex)))
        return nullptr;

    PyObject* importances  = nullptr;
    uint32_t  n_regressors = 0;
    uint64_t  cache_id     = 0;
    if (__booster_fit(m, data, val_data, params, importances, n_regressors, sw, sw_val, compress, cache_id, capsule))
        return nullptr;
    PyObject* result = Py_BuildValue("OKK", importances, static_cast<unsigned long long>(n_regressors),
                                     static_cast<unsigned long long>(cache_id));
    Py_DECREF(importances);
    return result;
}

// ---- booster_predict ----------------------------------------------------------

wrapperError_t __booster_predict(PyObject* m, dravik::DenseDataset data, PyObject*& out, bool proba,
                                 long long num_classes, uint32_t n_threads, uint64_t& cache_id, PyObject* capsule)
{
    dravik::BoosterModel model;
    if (cached_or_restored(m, boosterManager, cache_id, capsule, model))
        return 1;
    DRAVIK_TRY
    const tree::BoosterModel& bm = *model.model_;
    const uint64_t            R  = bm.num_regressors();
    const uint64_t            num_ex = data.data_->num_ex;
    if (proba && static_cast<unsigned long long>(num_classes) != bm.num_classes) {
        type_error(m, "num_classes does not match the model, which has " + std::to_string(bm.num_classes)
                          + " classes.");
        return 1;
    }
    npy_intp  dims[1] = { static_cast<npy_intp>(proba && R > 1 ? num_ex * R : num_ex) };
    PyObject* arr     = owned_array(1, dims, NPY_DOUBLE);
    if (arr == nullptr)
        return 1;
    try {
        double*                  buf = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr)));
        dravik::BoosterPredictor predictor(model);
        if (proba)
            predictor.predict_proba(data, buf, n_threads);
        else
            predictor.predict(data, buf, n_threads);
    } catch (...) {
        Py_DECREF(arr);
        throw;
    }
    out = arr;
    return 0;
    DRAVIK_CATCH(m, 1)
}

PyObject* booster_predict(PyObject* m, PyObject* args)
{
    long long          num_ex, num_ft, n_threads, proba, num_classes;
    unsigned long long cache_id  = 0;
    PyArrayObject *    py_indptr = nullptr, *py_indices = nullptr, *py_data = nullptr;
    PyObject*          capsule   = nullptr;
    if (!PyArg_ParseTuple(args, "LLLO!O!O!LLKO", &num_ex, &num_ft, &n_threads, &PyArray_Type, &py_indptr,
                          &PyArray_Type, &py_indices, &PyArray_Type, &py_data, &proba, &num_classes, &cache_id,
                          &capsule))
        return nullptr;
    if (!check_u32(m, num_ex, "num_ex") || !check_u32(m, num_ft, "num_ft") || !check_thread_count(m, n_threads))
        return nullptr;
    if (proba != 0 && proba != 1) {
        type_error(m, "proba must be 0 or 1.");
        return nullptr;
    }
    if (!check_dense(m, py_indptr, py_indices, py_data, nullptr, "data"))
        return nullptr;
    dravik::DenseDataset data;
    if (make_dense_dataset_api(m, static_cast<uint32_t>(num_ex), static_cast<uint32_t>(num_ft), py_data, nullptr,
                               data))
        return nullptr;
    PyObject* out = nullptr;
    uint64_t  id  = cache_id;
    if (__booster_predict(m, data, out, proba == 1, num_classes, static_cast<uint32_t>(omp_threads_for(n_threads)), id,
                          capsule)) {
        name_capsule_model(m, capsule, cache_id, model_kind_t::booster, "booster_predict");
        return nullptr;
    }
    PyObject* result = Py_BuildValue("OK", out, static_cast<unsigned long long>(id));
    Py_DECREF(out);
    return result;
}

// ---- booster_apply ------------------------------------------------------------

PyObject* booster_apply(PyObject* m, PyObject* args)
{
    long long      num_ex, num_ft, n_threads;
    PyArrayObject* py_data = nullptr;
    PyObject*      capsule = nullptr;
    if (!PyArg_ParseTuple(args, "LLO!LO", &num_ex, &num_ft, &PyArray_Type, &py_data, &n_threads, &capsule))
        return nullptr;
    if (PyArray_TYPE(py_data) != NPY_FLOAT) {
        type_error(m, "The elements of data have the wrong type. Expected type: float32.");
        return nullptr;
    }
    if (!check_u32(m, num_ex, "num_ex") || !check_u32(m, num_ft, "num_ft") || !check_thread_count(m, n_threads))
        return nullptr;
    dravik::DenseDataset data;
    if (make_dense_dataset_api(m, static_cast<uint32_t>(num_ex), static_cast<uint32_t>(num_ft), py_data, nullptr,
                               data))
        return nullptr;
    PyObject *idx_arr = nullptr, *val_arr = nullptr;
    DRAVIK_TRY
    // Inside the handler: a missing capsule is an Error here.
    const std::vector<uint8_t>* bytes = model_bytes_for_read(m, capsule);
    if (bytes == nullptr) {
        PyErr_Clear();
        throw std::runtime_error("No model_ptr available.");
    }
    dravik::BoosterModel model;
    try {
        model.put(*bytes);
    } catch (const std::exception& e) {
        set_engine_error(dravik_error_type(m), e.what());
        name_capsule_model(m, capsule, 0, model_kind_t::booster, "booster_apply");
        return nullptr;
    }
    if (model.compressed_tree())
        throw std::runtime_error("Apply is only supported for uncompressed ensembles.");
    const uint64_t R = model.model_->num_regressors();
    const uint64_t T = model.get_num_trees();
    npy_intp       dims[3] = { static_cast<npy_intp>(num_ex), static_cast<npy_intp>(T), static_cast<npy_intp>(R) };
    const int      nd      = R > 1 ? 3 : 2;
    idx_arr                = owned_array(nd, dims, NPY_UINT32);
    val_arr                = idx_arr != nullptr ? owned_array(nd, dims, NPY_FLOAT) : nullptr;
    if (val_arr == nullptr) {
        Py_XDECREF(idx_arr);
        return nullptr;
    }
    dravik::BoosterPredictor predictor(model);
    predictor.apply(data, static_cast<uint32_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(idx_arr))),
                    static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(val_arr))),
                    static_cast<uint32_t>(omp_threads_for(n_threads)));
    PyObject* result = Py_BuildValue("OO", idx_arr, val_arr);
    Py_DECREF(idx_arr);
    Py_DECREF(val_arr);
    return result;
    }
    catch (const std::exception& e)
    {
        Py_XDECREF(idx_arr);
        Py_XDECREF(val_arr);
        set_engine_error(dravik_error_type(m), e.what());
        return nullptr;
    }
    catch (...)
    {
        Py_XDECREF(idx_arr);
        Py_XDECREF(val_arr);
        PyErr_SetString(dravik_error_type(m), "Unknown engine error.");
        return nullptr;
    }
}

// ---- booster_optimize_trees -------------------------------------------------

wrapperError_t __booster_optimize_trees(PyObject* m, dravik::DenseDataset data, uint64_t& cache_id, PyObject* capsule,
                                        const char* tree_format)
{
    const uint64_t id = cache_id;
    if (optimize_cached(m, boosterManager, data, cache_id, capsule, tree_format))
        return name_capsule_model(m, capsule, id, model_kind_t::booster, "booster_optimize_trees");
    return 0;
}

PyObject* booster_optimize_trees(PyObject* m, PyObject* args)
{
    return optimize_method(m, args, __booster_optimize_trees);
}

// ---- booster_cache / booster_delete -------------------------------------------

PyObject* booster_cache(PyObject* m, PyObject* args)
{
    PyObject* id = cache_method(m, args, boosterManager);
    if (id == nullptr && PyTuple_Size(args) == 1)
        name_capsule_model(m, PyTuple_GET_ITEM(args, 0), 0, model_kind_t::booster, "booster_cache");
    return id;
}

PyObject* booster_delete(PyObject* m, PyObject* args) { return delete_method(m, args, boosterManager); }

// ---- booster_import / booster_export ------------------------------------------

wrapperError_t __booster_import(PyObject* m, const std::string& path, const std::string& type, PyObject*& classes,
                                uint32_t& num_classes, PyObject* capsule)
{
    // The capsule is checked before the work; it changes only when the import succeeded.
    if (model_bytes_for_read(m, capsule) == nullptr)
        return 1;
    std::vector<uint8_t> bytes;
    std::vector<float>   labels;
    dravik::task_t       task = dravik::regression;
    DRAVIK_TRY
    dravik::BoosterModel model;
    model.import_model(path, type);
    num_classes = model.get_num_classes();
    task        = model.get_task_type();
    if (task == dravik::classification)
        labels = model.get_class_labels();
    model.get(bytes);
    DRAVIK_CATCH(m, 1)
    if (task == dravik::classification) {
        classes = class_labels_array(m, labels, num_classes);
        if (classes == nullptr)
            return 1;
    } else {
        classes = Py_None;
        Py_INCREF(classes);
    }
    model_bytes_for_write(m, capsule)->swap(bytes);
    return 0;
}

PyObject* booster_import(PyObject* m, PyObject* args)
{
    const char* path    = nullptr;
    const char* type    = nullptr;
    PyObject*   capsule = nullptr;
    if (!PyArg_ParseTuple(args, "zzO", &path, &type, &capsule))
        return nullptr;
    if (!check_file_args(m, path, type, "model file"))
        return nullptr;
    PyObject* classes     = nullptr;
    uint32_t  num_classes = 0;
    if (__booster_import(m, path, type, classes, num_classes, capsule))
        return nullptr;
    PyObject* result = Py_BuildValue("OI", classes, static_cast<unsigned int>(num_classes));
    Py_DECREF(classes);
    return result;
}

wrapperError_t __booster_export(PyObject* m, const std::string& path, const std::string& format, uint64_t& cache_id,
                                const std::vector<double>& class_labels, const std::string& version, PyObject* capsule)
{
    if (export_cached(m, boosterManager, path, format, cache_id, class_labels, version, capsule))
        return name_capsule_model(m, capsule, cache_id, model_kind_t::booster, "booster_export");
    return 0;
}

PyObject* booster_export(PyObject* m, PyObject* args) { return export_method(m, args, __booster_export); }

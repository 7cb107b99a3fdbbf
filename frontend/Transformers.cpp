/*
 * Implements the pipeline steps declared in the header. Each transform first calls select, which
 * finds the dataset's Features entry, resolves which row positions the index list picks and
 * rejects bad lists; it then takes the entry's transform_mutex and rewrites rows in place.
 * Normalizer, KBinsDiscretizer and FunctionTransformer change numeric_rows; OneHotEncoder reads
 * categorical_rows and fills encoded_rows. Checks that can throw on the data run before the lock
 * is taken, and the constructors reject inconsistent parameters up front.
 */
#include "Transformers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace dravik {

namespace {

    // Picks which row kind gives the column count n and which position list of the index lists is
    // used.
    enum class Kind { numeric, categorical };

    // The common start of every transform: the dataset's entry and the
    // selected positions of the transformer's kind. Changes nothing.
    struct Selection {
        std::shared_ptr<Features> features;
        Features::IndexLists      lists;
        std::set<unsigned int>    positions;
    };

    // n is the width of the first row of the kind, or 0 when there are no rows. A non-null
    // cat_refusal makes any categorical entry in the list an error, even for a numeric transform.
    Selection select(Transformer& t, AnyDataset& data, const std::set<uint32_t>& index_list, Kind kind,
                     const char* cat_refusal)
    {
        Selection s;
        s.features = find_features(&data);
        const Features& f = *s.features;
        unsigned int    n = 0;
        if (kind == Kind::numeric)
            n = f.numeric_rows.empty() ? 0 : unsigned(f.numeric_rows[0].size());
        else
            n = f.categorical_rows.empty() ? 0 : unsigned(f.categorical_rows[0].size());

        // The uint32_t set is copied into an unsigned int set for get_index_lists.
        s.lists = f.get_index_lists(std::set<unsigned int>(index_list.begin(), index_list.end()));
        if (cat_refusal != nullptr && !s.lists.cat_positions.empty())
            throw std::runtime_error(cat_refusal);

        const std::set<uint32_t>& named = kind == Kind::numeric ? s.lists.num_positions : s.lists.cat_positions;
        // No named positions of this kind selects every position 0 .. n-1; named positions are
        // instead checked against n.
        if (named.empty()) {
            for (unsigned int i = 0; i < n; i++)
                s.positions.insert(s.positions.end(), i);
        } else {
            s.positions.insert(named.begin(), named.end());
            if (!t.index_list_valid(s.positions, n))
                throw std::runtime_error("Invalid index list.");
        }
        return s;
    }

} // namespace

// The set is sorted, so checking its largest entry covers them all; for example {0, 2} with n = 3
// passes and {3} fails.
bool Transformer::index_list_valid(std::set<unsigned int>& positions, unsigned int n)
{
    if (positions.size() > n)
        return false;
    return positions.empty() || *positions.rbegin() < n;
}

// The first snprintf only measures the text; the second writes it, and its size + 1 lets the
// terminator land in the string's own null slot. For example 2.0 gives "2.000000", and 0.1 is
// printed after narrowing to float.
std::string format_category_number(double value)
{
    const double narrowed = double(float(value));
    const int    len      = std::snprintf(nullptr, 0, "%f", narrowed);
    std::string  out(size_t(len > 0 ? len : 0), '\0');
    std::snprintf(out.data(), out.size() + 1, "%f", narrowed);
    return out;
}

// ---- Normalizer

Normalizer::Normalizer(Params params)
    : params_(std::move(params))
{
    // Only 0 (l1), 1 (l2) and 2 (max) are accepted.
    if (params_.norm > 2)
        throw std::runtime_error("Unknown norm provided for Normalizer");
}

void Normalizer::transform(AnyDataset& data)
{
    Selection s = select(*this, data, params_.index_list, Kind::numeric, "Normalizer: categorical index specified");
    std::lock_guard<std::mutex> lock(s.features->transform_mutex);

    // The norm is summed and the division done in double precision, then
    // rounded once: no overflow of the sum of squares for large values, and
    // the result is scikit-learn's float64 result rounded to float.
    for (std::vector<float>& row : s.features->numeric_rows) {
        // A row with no numeric values has nothing to scale.
        if (row.empty())
            continue;
        double norm = 0.0;
        for (unsigned int p : s.positions) {
            const double x = row[p];
            if (params_.norm == 0)
                norm += std::fabs(x);
            else if (params_.norm == 1)
                norm += x * x;
            else if (std::fabs(x) > norm)
                norm = std::fabs(x);
        }
        // The squares are summed first and rooted once: a row [3, 4] has l2 norm 5 and becomes
        // [0.6, 0.8].
        if (params_.norm == 1)
            norm = std::sqrt(norm);
        // An all-zero row keeps its zeros (scikit-learn's choice) rather than 0/0.
        if (norm == 0.0)
            continue;
        for (unsigned int p : s.positions)
            row[p] = float(double(row[p]) / norm);
    }
}

// ---- KBinsDiscretizer

KBinsDiscretizer::KBinsDiscretizer(Params params)
    : params_(std::move(params))
{
    // Each list needs at least its two outer edges, so there is at least one bin.
    for (const std::vector<float>& edges : params_.bin_edges)
        if (edges.size() < 2)
            throw std::runtime_error("The number of bins is  not valid.");
}

void KBinsDiscretizer::transform(AnyDataset& data)
{
    Selection s = select(*this, data, params_.index_list, Kind::numeric, nullptr);
    // One edge list per selected column; checked before any value changes.
    if (s.positions.size() != params_.bin_edges.size())
        throw std::runtime_error("The number of bin_edges does not correspond to the input data: "
                                 + std::to_string(s.positions.size()) + " vs. "
                                 + std::to_string(params_.bin_edges.size()) + ".");
    std::lock_guard<std::mutex> lock(s.features->transform_mutex);

    // e walks bin_edges in step with the ascending positions.
    size_t e = 0;
    for (unsigned int p : s.positions) {
        const std::vector<float>& E      = params_.bin_edges[e++];
        const size_t              m      = E.size();
        // Binary search needs sorted edges without NaN; any other list falls back to the linear
        // scan.
        const bool                sorted = std::is_sorted(E.begin(), E.end())
                            && std::none_of(E.begin(), E.end(), [](float v) { return std::isnan(v); });
        for (std::vector<float>& row : s.features->numeric_rows) {
            float& x = row[p];
            size_t k = 0;
            // With E = {-1, 0, 0.5, 1} and x = 0.7, the inner edges 0 and 0.5 are <= x, so k = 2.
            // The outer edges are never counted, so bins run from 0 to m - 2, even for x beyond
            // E[m-1].
            if (sorted && !std::isnan(x)) {
                // Count of inner edges E[1] .. E[m-2] that are <= x.
                k = size_t(std::upper_bound(E.begin() + 1, E.end() - 1, x) - (E.begin() + 1));
            } else {
                // Stops at the first inner edge above x; a NaN x fails every comparison and gets
                // bin 0.
                while (k + 2 < m && x >= E[k + 1])
                    k++;
            }
            x = float(k);
        }
    }
}

// ---- OneHotEncoder

OneHotEncoder::OneHotEncoder(Params params)
    : params_(std::move(params))
{
    // A repeated category would map to a position beyond the vector.
    for (size_t k = 0; k < params_.categories.size(); k++) {
        const std::map<std::string, int>& cats = params_.categories[k];
        std::vector<bool>                 seen(cats.size(), false);
        for (const auto& kv : cats) {
            // Together with seen, this requires the positions to be exactly 0 .. size - 1 with
            // none repeated.
            if (kv.second < 0 || size_t(kv.second) >= cats.size() || seen[size_t(kv.second)])
                throw std::runtime_error("Could not parse categories in OneHotEncoder: the positions of category list "
                                         + std::to_string(k) + " are not 0 to its size - 1 (repeated category?)");
            seen[size_t(kv.second)] = true;
        }
    }
}

void OneHotEncoder::transform(AnyDataset& data)
{
    Selection  s = select(*this, data, params_.index_list, Kind::categorical, nullptr);
    Features&  f = *s.features;
    const auto num_maps = params_.categories.size();
    // Every categorical row must have one entry per category map, whatever the selection, and this
    // is checked before any row changes.
    for (const std::vector<std::string>& texts : f.categorical_rows)
        if (texts.size() != num_maps)
            throw std::runtime_error("Input has " + std::to_string(texts.size())
                                     + " features, but OneHotEncoder is expecting " + std::to_string(num_maps)
                                     + " features as input.");
    std::lock_guard<std::mutex> lock(f.transform_mutex);

    f.encoded_rows.resize(f.categorical_rows.size());
    for (size_t h = 0; h < f.categorical_rows.size(); h++) {
        const std::vector<std::string>& texts = f.categorical_rows[h];
        for (unsigned int m : s.positions) {
            const std::map<std::string, int>& cats = params_.categories[m];
            std::vector<float>&               V    = f.encoded_rows[h][m];
            // New entries of V are zero; one matching text then sets a single 1.
            V.resize(cats.size(), 0.0f);
            auto it = cats.find(texts[m]);
            // For a numeric list, a digits-only text that matched no key is parsed and
            // reformatted, so "7" is looked up as "7.000000". Texts with a sign or a point get no
            // second lookup.
            if (it == cats.end() && m < params_.numeric_categories.size() && params_.numeric_categories[m]) {
                const std::string& t      = texts[m];
                const bool         digits = !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
                    return c >= '0' && c <= '9';
                });
                if (digits)
                    it = cats.find(format_category_number(std::strtod(t.c_str(), nullptr)));
            }
            if (it != cats.end())
                V[size_t(it->second)] = 1.0f;
        }
    }
}

// ---- FunctionTransformer

FunctionTransformer::Params::Params()
    : func([](float& x) { return x; })
{
}

FunctionTransformer::FunctionTransformer(Params params)
    : params_(std::move(params))
{
}

void FunctionTransformer::transform(AnyDataset& data)
{
    Selection s = select(*this, data, params_.index_list, Kind::numeric, nullptr);
    std::lock_guard<std::mutex> lock(s.features->transform_mutex);
    // Columns form the outer loop and rows the inner one. The value func returns is what gets
    // stored in the row.
    for (unsigned int p : s.positions)
        for (std::vector<float>& row : s.features->numeric_rows)
            row[p] = params_.func(row[p]);
}

} // namespace dravik

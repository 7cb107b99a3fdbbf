// The interface of every model builder: single trees, forests and boosters.
// A builder is constructed over a dataset it does not own, then init(), then
// build(); the model and the feature importances are taken afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "DenseDatasetInt.h"

namespace tree {

template <class M> class Builder {
public:
    Builder(glm::DenseDataset* data, uint32_t num_classes)
        : data_(data)
        , num_ex_(data != nullptr ? data->num_ex : 0)
        , num_ft_(data != nullptr ? data->num_ft : 0)
        , num_classes_(num_classes)
        , feature_importances_(checked_num_ft(data), 0.0)
    {
    }

    virtual ~Builder() = default;

    virtual void init() = 0;
    // sample_weight: one weight per training example or null (unit weights);
    // sample_weight_val: validation weights (boosters only); labels: null to
    // use the dataset's labels.
    virtual void build(const float* sample_weight, const float* sample_weight_val = nullptr,
                       const double* labels = nullptr)
        = 0;
    virtual uint32_t get_full_feature_importances_size() { return 0; }
    virtual void     get_full_feature_importances(double*, uint32_t) { }

    // The importances scaled to sum 1 (left as they are when they sum to 0).
    void get_feature_importances(double* out, uint32_t num_ft_chk) const
    {
        if (num_ft_chk != feature_importances_.size())
            throw std::runtime_error("The length of the feature importance array must equal the number of features.");
        double sum = 0.0;
        for (uint32_t i = 0; i < num_ft_chk; i++) {
            out[i] = feature_importances_[i];
            sum += out[i];
        }
        if (sum > 0.0) {
            const double inv = 1.0 / sum;
            for (uint32_t i = 0; i < num_ft_chk; i++)
                out[i] *= inv;
        }
    }

    std::shared_ptr<M> get_model() const { return model; }

    // The data are checked before anything of their size is allocated: no
    // rows with 2^32 - 1 features would otherwise ask for 32 GB here.
    static uint32_t checked_num_ft(const glm::DenseDataset* data)
    {
        if (data == nullptr)
            return 0; // refused by the builder itself
        if (data->num_ex == 0 || data->num_ft == 0)
            throw std::runtime_error("The training data must hold at least one example and one feature.");
        return data->num_ft;
    }

    glm::DenseDataset*  data_;
    uint32_t            num_ex_;
    uint32_t            num_ft_;
    uint32_t            num_classes_;
    std::vector<double> feature_importances_;
    std::shared_ptr<M>  model;
};

} // namespace tree

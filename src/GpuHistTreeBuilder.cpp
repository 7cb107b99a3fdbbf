/*
 * Instantiates GpuHistTreeBuilder for RegTreeNode and ClTreeNode nodes.
 */
#include "GpuHistTreeBuilder.h"

namespace tree {

template class GpuHistTreeBuilder<RegTreeNode>;
template class GpuHistTreeBuilder<ClTreeNode>;

} // namespace tree

// The process-wide configuration.

#include "quib/core/configuration.h"

namespace quib {
namespace {

constinit Configuration g_configuration;

}  // namespace

const Configuration& GetConfiguration() { return g_configuration; }

namespace internal {

void SetConfiguration(const Configuration& configuration) { g_configuration = configuration; }

}  // namespace internal

}  // namespace quib

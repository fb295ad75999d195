/*
 * Only references are kept, so settings and cache must outlive the Syncer.
 */
#include "cmd/ozn/sync.h"

namespace ozn {

Syncer::Syncer(const Settings& settings, NameCache& cache) : settings_(settings), cache_(cache) {}
void Syncer::syncCache() {}
void Syncer::startPeriodic(long) {}

}  // namespace ozn

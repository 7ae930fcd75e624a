/*
 * Holds one process-wide stop token; until one is given, requestsCancelled returns false.
 */
#include "cloud/cloud.h"
namespace cloud {
namespace { std::stop_token g; }
void cancelRequestsWhen(std::stop_token stop) { g = stop; }
bool requestsCancelled() { return g.stop_requested(); }
}

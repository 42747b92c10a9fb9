/*
 * Defines the process-wide creation values, starting false, zero and null; each instance's is_clap
 * copies building at construction.
 */
#include "clap/clap_processor_extensions.h"

namespace clap_processor_extensions
{

bool clap_properties::building = false;
uint32_t clap_properties::clapVersionMajor = 0;
uint32_t clap_properties::clapVersionMinor = 0;
uint32_t clap_properties::clapVersionRevision = 0;
const clap_host_t* clap_properties::host = nullptr;

clap_properties::clap_properties() : is_clap (building) {}

} // namespace clap_processor_extensions

#pragma once

// Processor-side interfaces the CLAP wrapper looks for on the processor it
// wraps. A processor that derives from clap_properties has its record kept
// current by the wrapper and may read the process-wide creation values while
// it is being constructed inside the factory's create call.
//
// Veltane's own processor implements none of them; the wrapper still looks,
// so that a processor that does is served without changes to the wrapper.

#include "clap/abi/events.h"
#include "clap/abi/host.h"

#include <cstdint>

namespace clap_processor_extensions
{

struct clap_properties
{
    clap_properties();
    virtual ~clap_properties() = default;

    // Values valid only while a processor is being made by the factory (main
    // thread): building is true, the version is the one the wrapper speaks and
    // host is the creating host. Outside that window building is false and host
    // null; the version numbers keep their last values.
    static bool building;
    static uint32_t clapVersionMajor, clapVersionMinor, clapVersionRevision;
    static const clap_host_t* host;

    // Per instance, written by the wrapper.
    bool is_clap = false;        // constructed while the factory was building
    bool is_active = false;      // between activate and deactivate
    bool is_processing = false;  // between start_processing and stop_processing
    const clap_event_transport_t* transportInfo = nullptr;  // only inside a process call
};

} // namespace clap_processor_extensions

#pragma once

// The plug-in entry and factory of veltane-clap. The exported record
// `clap_entry` (apps/clap/) points at these functions; everything else in the
// shared object stays hidden.

#include "clap/abi/entry.h"
#include "clap/abi/plugin_factory.h"

namespace ClapAdapter
{

bool clap_init (const char* pluginPath);
void clap_deinit();
const void* clap_get_factory (const char* factoryId);

uint32_t clap_get_plugin_count (const clap_plugin_factory_t*);
const clap_plugin_descriptor_t* clap_get_plugin_descriptor (const clap_plugin_factory_t*, uint32_t index);
const clap_plugin_t* clap_create_plugin (const clap_plugin_factory_t*, const clap_host_t*, const char* pluginId);

} // namespace ClapAdapter

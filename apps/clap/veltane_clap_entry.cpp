// The one symbol veltane-clap exports: the CLAP entry record hosts look up
// after loading the library.

#include "clap/clap_entry.h"

extern "C" CLAP_EXPORT const clap_plugin_entry_t clap_entry = {
    CLAP_VERSION_INIT,
    ClapAdapter::clap_init,
    ClapAdapter::clap_deinit,
    ClapAdapter::clap_get_factory,
};

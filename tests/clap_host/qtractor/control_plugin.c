/* A control plug-in for the qtractor session test, as small as a CLAP effect
   can be: stereo audio ports that pass the sound through, one parameter
   (0 to 1, default 0.25) and a state that holds its value as text. It comes in
   two kinds:
     - "…control": nothing else; a session that holds another value opens
       unmodified;
     - "…control-rescans-on-load": asks the host to rescan the parameter
       values from inside state.load, before the host has applied the values
       of its session; qtractor takes the difference for a change of the
       plug-in's own and opens the session modified.
   With VELTANE_CONTROL_MARKER set, each instance appends a line to that file
   when the host activates it, so a test knows that the host has loaded it. */

#include "clap/abi/all.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// A CLAP effect whose entry point exposes one factory; the factory builds a heap-allocated Control
// for either descriptor, matched by id, and destroy frees it. One double, value, links everything:
// parameter events from process or flush set it, the params extension reports it, and state save
// and load carry it as text. The rescanning kind also asks the host to rescan parameter values
// once a state has been read. Audio is copied from input to output unchanged.
static const char* const features[] = { CLAP_PLUGIN_FEATURE_AUDIO_EFFECT, NULL };

// Order matters: factoryCreate makes the plug-in at index 1 the rescanning kind, and the factory's
// count and lookup assume exactly two entries.
static const clap_plugin_descriptor_t descriptors[] = {
    { CLAP_VERSION_INIT, "com.quenmor-audio.test.control", "Control", "Quenmor Audio",
      "", "", "", "1.0.0", "A test plug-in", features },
    { CLAP_VERSION_INIT, "com.quenmor-audio.test.control-rescans-on-load", "Control Rescanning", "Quenmor Audio",
      "", "", "", "1.0.0", "A test plug-in", features },
};

#define PARAM_ID 1u
#define PARAM_DEFAULT 0.25

// Per-instance data; host is kept only so that state load can reach the host's params extension.
typedef struct
{
    clap_plugin_t plugin;
    const clap_host_t* host;
    int rescansOnLoad;
    double value;
} Control;

// Recovers the instance through plugin_data, which factoryCreate points back at the Control.
static Control* self (const clap_plugin_t* p) { return (Control*) p->plugin_data; }

static bool init (const clap_plugin_t* p) { (void) p; return true; }
static void destroy (const clap_plugin_t* p) { free (self (p)); }

static bool activate (const clap_plugin_t* p, double rate, uint32_t minFrames, uint32_t maxFrames)
{
    (void) rate; (void) minFrames; (void) maxFrames;
    const char* marker = getenv ("VELTANE_CONTROL_MARKER");

    // Writes a marker line only when the variable is set and non-empty.
    if (marker != NULL && *marker != 0)
    {
        // Append mode lets each activated instance add its own line; if the file cannot be opened,
        // activation still succeeds.
        FILE* f = fopen (marker, "a");

        if (f != NULL)
        {
            // The descriptor id in the line tells a test which kind was activated.
            fprintf (f, "activated %s\n", p->desc->id);
            fclose (f);
        }
    }

    return true;
}

static void deactivate (const clap_plugin_t* p) { (void) p; }
static bool startProcessing (const clap_plugin_t* p) { (void) p; return true; }
static void stopProcessing (const clap_plugin_t* p) { (void) p; }
static void reset (const clap_plugin_t* p) { (void) p; }

// A null list is ignored. Only core param-value events for PARAM_ID are applied, in list order, so
// the last such event wins; other events are skipped.
static void applyEvents (Control* c, const clap_input_events_t* in)
{
    if (in == NULL)
        return;

    const uint32_t n = in->size (in);

    for (uint32_t i = 0; i < n; ++i)
    {
        const clap_event_header_t* e = in->get (in, i);

        if (e != NULL && e->space_id == CLAP_CORE_EVENT_SPACE_ID && e->type == CLAP_EVENT_PARAM_VALUE)
        {
            const clap_event_param_value_t* v = (const clap_event_param_value_t*) e;

            if (v->param_id == PARAM_ID)
                c->value = v->value < 0.0 ? 0.0 : v->value > 1.0 ? 1.0 : v->value;
        }
    }
}

static clap_process_status process (const clap_plugin_t* p, const clap_process_t* pr)
{
    applyEvents (self (p), pr->in_events);

    if (pr->audio_inputs_count > 0 && pr->audio_outputs_count > 0)
    {
        const clap_audio_buffer_t* in = &pr->audio_inputs[0];
        clap_audio_buffer_t* out = &pr->audio_outputs[0];
        // Copies only the channels that both buffers have: 2 in and 1 out copies one channel.
        const uint32_t channels = in->channel_count < out->channel_count ? in->channel_count : out->channel_count;

        for (uint32_t ch = 0; ch < channels; ++ch)
            if (in->data32 != NULL && out->data32 != NULL && in->data32[ch] != out->data32[ch])
                memcpy (out->data32[ch], in->data32[ch], sizeof (float) * pr->frames_count);
    }

    return CLAP_PROCESS_CONTINUE;
}

//==============================================================================
static uint32_t portsCount (const clap_plugin_t* p, bool isInput) { (void) p; (void) isInput; return 1; }

static bool portsGet (const clap_plugin_t* p, uint32_t index, bool isInput, clap_audio_port_info_t* info)
{
    (void) p;

    // One port each way, so any index but 0 reports no port.
    if (index != 0)
        return false;

    memset (info, 0, sizeof (*info));
    // Input and output get different ids, 0 and 1.
    info->id = isInput ? 0 : 1;
    snprintf (info->name, sizeof (info->name), "%s", isInput ? "In" : "Out");
    info->flags = CLAP_AUDIO_PORT_IS_MAIN;
    info->channel_count = 2;
    info->port_type = CLAP_PORT_STEREO;
    // Each port names the other one's id as its in-place partner.
    info->in_place_pair = isInput ? 1 : 0;
    return true;
}

static const clap_plugin_audio_ports_t audioPorts = { portsCount, portsGet };

//==============================================================================
static uint32_t paramsCount (const clap_plugin_t* p) { (void) p; return 1; }

static bool paramsInfo (const clap_plugin_t* p, uint32_t index, clap_param_info_t* info)
{
    (void) p;

    if (index != 0)
        return false;

    memset (info, 0, sizeof (*info));
    info->id = PARAM_ID;
    info->flags = CLAP_PARAM_IS_AUTOMATABLE;
    snprintf (info->name, sizeof (info->name), "Level");
    info->min_value = 0.0;
    info->max_value = 1.0;
    info->default_value = PARAM_DEFAULT;
    return true;
}

// Returns whatever events or the last state load put into value.
static bool paramsValue (const clap_plugin_t* p, clap_id id, double* value)
{
    if (id != PARAM_ID)
        return false;

    *value = self (p)->value;
    return true;
}

static bool paramsValueToText (const clap_plugin_t* p, clap_id id, double value, char* text, uint32_t size)
{
    (void) p;

    if (id != PARAM_ID || size == 0)
        return false;

    // Three decimals: 0.25 shows as "0.250".
    snprintf (text, size, "%.3f", value);
    return true;
}

static bool paramsTextToValue (const clap_plugin_t* p, clap_id id, const char* text, double* value)
{
    (void) p;

    if (id != PARAM_ID)
        return false;

    *value = strtod (text, NULL);
    return true;
}

// Applies parameter events the host sends while not processing; it writes no output events.
static void paramsFlush (const clap_plugin_t* p, const clap_input_events_t* in, const clap_output_events_t* out)
{
    (void) out;
    applyEvents (self (p), in);
}

static const clap_plugin_params_t params = {
    paramsCount, paramsInfo, paramsValue, paramsValueToText, paramsTextToValue, paramsFlush
};

//==============================================================================
static bool stateSave (const clap_plugin_t* p, const clap_ostream_t* stream)
{
    char text[64];
    // 17 significant digits are enough to read the same double back; 0.25 is written as "0.25".
    // The terminating NUL is not written.
    const int n = snprintf (text, sizeof (text), "%.17g", self (p)->value);
    int written = 0;

    while (written < n)
    {
        // Loops until every byte is written, since a stream may accept only part; a write of zero
        // or less fails the save.
        const int64_t w = stream->write (stream, text + written, (uint64_t) (n - written));

        if (w <= 0)
            return false;

        written += (int) w;
    }

    return true;
}

static bool stateLoad (const clap_plugin_t* p, const clap_istream_t* stream)
{
    Control* c = self (p);
    // At most 63 bytes are read, leaving room for the terminator; any longer state is cut off
    // there.
    char text[64];
    size_t length = 0;

    for (;;)
    {
        const int64_t r = stream->read (stream, text + length, sizeof (text) - 1 - length);

        if (r < 0)
            return false;

        // Stops at end of stream or when the buffer is full; length is only increased when r is
        // positive.
        if (r == 0 || (length += (size_t) r) == sizeof (text) - 1)
            break;
    }

    text[length] = 0;
    // Unlike parameter events, a loaded value is not clamped; text that does not parse gives 0.0.
    c->value = strtod (text, NULL);

    if (c->rescansOnLoad)
    {
        // If the host offers no params extension or no rescan function, the load still succeeds
        // without a rescan.
        const clap_host_params_t* hostParams = c->host->get_extension (c->host, CLAP_EXT_PARAMS);

        if (hostParams != NULL && hostParams->rescan != NULL)
            hostParams->rescan (c->host, CLAP_PARAM_RESCAN_VALUES);
    }

    return true;
}

static const clap_plugin_state_t state = { stateSave, stateLoad };

//==============================================================================
static const void* getExtension (const clap_plugin_t* p, const char* id)
{
    (void) p;

    // Only these three extensions exist; any other id gets NULL.
    if (strcmp (id, CLAP_EXT_AUDIO_PORTS) == 0)  return &audioPorts;
    if (strcmp (id, CLAP_EXT_PARAMS) == 0)       return &params;
    if (strcmp (id, CLAP_EXT_STATE) == 0)        return &state;
    return NULL;
}

static void onMainThread (const clap_plugin_t* p) { (void) p; }

//==============================================================================
static uint32_t factoryCount (const clap_plugin_factory_t* f) { (void) f; return 2; }

static const clap_plugin_descriptor_t* factoryDescriptor (const clap_plugin_factory_t* f, uint32_t index)
{
    (void) f;
    // Any index past the two descriptors gets NULL.
    return index < 2 ? &descriptors[index] : NULL;
}

static const clap_plugin_t* factoryCreate (const clap_plugin_factory_t* f, const clap_host_t* host, const char* id)
{
    (void) f;

    for (int i = 0; i < 2; ++i)
    {
        // An id that matches neither descriptor falls through to NULL.
        if (strcmp (id, descriptors[i].id) != 0)
            continue;

        // calloc leaves every field not set below at zero; destroy frees this block.
        Control* c = calloc (1, sizeof (Control));

        if (c == NULL)
            return NULL;

        c->host = host;
        // Only the second descriptor rescans on load.
        c->rescansOnLoad = i == 1;
        // Starts at the declared default until a state load or an event changes it.
        c->value = PARAM_DEFAULT;
        c->plugin.desc = &descriptors[i];
        c->plugin.plugin_data = c;
        c->plugin.init = init;
        c->plugin.destroy = destroy;
        c->plugin.activate = activate;
        c->plugin.deactivate = deactivate;
        c->plugin.start_processing = startProcessing;
        c->plugin.stop_processing = stopProcessing;
        c->plugin.reset = reset;
        c->plugin.process = process;
        c->plugin.get_extension = getExtension;
        c->plugin.on_main_thread = onMainThread;
        return &c->plugin;
    }

    return NULL;
}

static const clap_plugin_factory_t factory = { factoryCount, factoryDescriptor, factoryCreate };

static bool entryInit (const char* path) { (void) path; return true; }
static void entryDeinit (void) {}

static const void* entryFactory (const char* id)
{
    // Only the plug-in factory is offered; any other factory id gets NULL.
    return strcmp (id, CLAP_PLUGIN_FACTORY_ID) == 0 ? &factory : NULL;
}

// The exported symbol through which the host finds the factory.
CLAP_EXPORT const clap_plugin_entry_t clap_entry = { CLAP_VERSION_INIT, entryInit, entryDeinit, entryFactory };

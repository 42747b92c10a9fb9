/* Preloaded into the children of a test host: makes the desktop-settings
   helper programs (gsettings, dconf) answer slowly, as they do on a busy
   machine or with a slow session bus, and leaves every other program alone. */

#define _GNU_SOURCE
#include <errno.h>
#include <string.h>
#include <unistd.h>

__attribute__ ((constructor)) static void answerSlowly (void)
{
    if (strcmp (program_invocation_short_name, "gsettings") == 0
        || strcmp (program_invocation_short_name, "dconf") == 0)
        sleep (1);
}

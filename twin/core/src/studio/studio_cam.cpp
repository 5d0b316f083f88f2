// Stand-ins for the CAM job page's model until that page exists: the simulation report finds
// none, and the library's time and author are worded plainly.
#include "studio/studio_cam.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "studio/studio_info.h"

bool scm_sim_report(json_node *content, char *buf, size_t size)
{
    (void)content;
    if (buf && size) buf[0] = 0;
    return false;
}

// "YYYY-MM-DDTHH:MM:SSZ" as the program store writes it, to seconds since 1970.
static bool scm_parse_utc(const char *s, time_t *out)
{
    struct tm t = {};
    char z = 0;
    int n = 0;
    if (!s || sscanf(s, "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                     &t.tm_sec, &z, &n) != 7 || z != 'Z' || s[n])
        return false;
    if (t.tm_mon < 1 || t.tm_mon > 12 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 || t.tm_min > 59 ||
        t.tm_sec > 60 || t.tm_year < 1970 || t.tm_year > 9999)
        return false;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    *out = timegm(&t);
    return true;
}

void scm_when_who(const char *iso_time, const char *author, char *when, size_t when_size, char *who,
                  size_t who_size)
{
    time_t at;
    if (when && when_size) {
        struct tm local = {}, today = {};
        time_t now = time(nullptr);
        if (!scm_parse_utc(iso_time, &at) || !localtime_r(&at, &local) || !localtime_r(&now, &today))
            snprintf(when, when_size, "%s", iso_time ? iso_time : "");
        else if (local.tm_year == today.tm_year && local.tm_yday == today.tm_yday)
            strftime(when, when_size, "%H:%M", &local);
        else strftime(when, when_size, "%Y-%m-%d %H:%M", &local);
    }
    if (who && who_size) snprintf(who, who_size, "%s", author ? author : "");
}

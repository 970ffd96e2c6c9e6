// Carries the precompiled header, and the one copy of json's class templates that every other file
// of the build calls (pch.h declares them extern).
#include "pch.h"

FB_JSON_TEMPLATES(template)

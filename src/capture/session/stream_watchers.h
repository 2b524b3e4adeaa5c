#pragma once
// The watcher count and the demand for the mid and low rungs as last set by the page
// (set_stream_watchers); read by the share and its statistics. They are one of the session's
// slots.

#include "capture/session/slots.h"

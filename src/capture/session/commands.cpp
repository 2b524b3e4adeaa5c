#include "capture/session/commands.h"
#include "capture/session/network_setup.h"

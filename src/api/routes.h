#pragma once

#include "api/front.h"

namespace quarvel {

// Registers the daemon-facing routes on `router`, in their fixed order.
void registerRoutes(Router& router);

}  // namespace quarvel

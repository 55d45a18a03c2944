/*
 * Maps each daemon-facing path to its controller from the measurements, trace and relay files,
 * wiring all six routes onto the given router.
 */
#include "api/routes.h"

#include "api/measurements.h"
#include "api/relays.h"
#include "api/traces.h"

namespace quarvel {

// One line per route, in this order.
void registerRoutes(Router& router) {
  router.HandleFunc("/api/performance/multipart", multipartMeasurementsController);
  router.HandleFunc("/api/profile/create", profileController);
  router.HandleFunc("/api/profile/create/multipart", multipartProfileController);
  router.HandleFunc("/api/config", configController);
  router.HandleFunc("/api/crash", crashController);
  router.HandleFunc("/api/daemon-partner-claims", claimPartnerController);
}

}  // namespace quarvel

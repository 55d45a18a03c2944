#include "api/routes.h"

#include "api/relays.h"

namespace quarvel {

// One line per route, in this order. A route whose handler does not exist yet
// stays unregistered, so its path answers 404.
void registerRoutes(Router& router) {
  (void)router;
  // router.HandleFunc("/api/performance/multipart", multipartMeasurementsController);
  // router.HandleFunc("/api/profile/create", profileController);
  // router.HandleFunc("/api/profile/create/multipart", multipartProfileController);
  router.HandleFunc("/api/config", configController);
  router.HandleFunc("/api/crash", crashController);
  router.HandleFunc("/api/daemon-partner-claims", claimPartnerController);
}

}  // namespace quarvel

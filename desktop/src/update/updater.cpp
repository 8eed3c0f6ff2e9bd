/*
 * Gives the updater its release endpoint and public key, and stops the build when that key is
 * malformed.
 */
#include "update/updater.h"

#include "build_config.h"
#include "shell/config.h"
#include "shell/config_check.h"

namespace kestrova {

static_assert(check::valid_minisign_pubkey(build::kUpdaterPubkey),
              "KESTROVA_UPDATER_PUBKEY must be the Base64 text of a minisign public key file");

platform::UpdaterConfig updater_config() {
    platform::UpdaterConfig config;
    // The service host may carry a port, which stays in the address; the double-braced parts are
    // left literal here.
    config.endpoints = {"https://" + std::string(service_host()) +
                        "/releases/desktop/{{target}}/{{current_version}}"};
    config.pubkey = std::string(build::kUpdaterPubkey);
    return config;
}

platform::ServiceRegistration updater_registration() { return platform::updater_service(); }

}  // namespace kestrova

// Profile evaluation: any text through eval_config, the way a profile from a file or another
// process arrives. The reader, the static key, the PEM blocks and the engine settings all see it;
// the answer is an evaluation (error or not), never an exception or a crash.
#include <string>

#include "FuzzInput.h"
#include "Packages/OpenVPNClientCore/ClientAPI.h"
#include "Packages/OpenVPNClientCore/Profile.h"

using namespace openvpn;
using openvpn::fuzz::require;

namespace {

class QuietClient : public ClientAPI::OpenVPNClient {
public:
    void event(const ClientAPI::Event&) override {}
    void log(const ClientAPI::LogInfo&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    Profile facts;
    try {
        auto profile = parseProfile(text, &facts);
        require(!profile.ca.empty() && !profile.cert.empty() && !profile.key.empty() && !profile.tlsCrypt.empty(),
                "an accepted profile has every credential");
    } catch (const ProfileError&) {
    }
    QuietClient client;
    ClientAPI::Config config;
    config.content = text;
    config.connTimeout = 15;
    config.compressionMode = "no";
    config.tlsVersionMinOverride = "tls_1_2";
    config.tlsCertProfileOverride = "preferred";
    auto eval = client.eval_config(config);
    require(!eval.error || !eval.message.empty(), "a refusal says why");
    return 0;
}

// The small records of the control API that only the network client reads: one live-status
// message, the live-status ticket, the location list, the error body and the device list.
// AWSControlClient names them as its nested records (AWSControlClient::Update, ...).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "KelvoCore/ServerSession.h"
#include "KelvoCore/VPNLocation.h"
#include "KelvoMac/api/PairedDevice.h"
#include "Platform/core/URL.h"

namespace kelvo::control {

// Every reader throws json::JsonError for a missing or mistyped member; other members are ignored.

struct Update {
    std::string type;  // only "session" is used
    ServerSession session;
    static Update fromJson(const nlohmann::ordered_json& value);
    static Update decode(std::string_view text);
};

struct Ticket {
    URL url;             // the live-status endpoint
    std::string ticket;  // its one-time credential
    static Ticket fromJson(const nlohmann::ordered_json& value);
    static Ticket decode(std::string_view text);
};

struct Locations {
    std::string controlRegion;
    std::vector<VPNLocation> locations;
    static Locations fromJson(const nlohmann::ordered_json& value);
    static Locations decode(std::string_view text);
};

// The control API's error body.
struct Failure {
    std::string message;
    static Failure fromJson(const nlohmann::ordered_json& value);
    static Failure decode(std::string_view text);
};

// The device list.
struct Result {
    std::vector<PairedDevice> devices;
    static Result fromJson(const nlohmann::ordered_json& value);
    static Result decode(std::string_view text);
};

}  // namespace kelvo::control

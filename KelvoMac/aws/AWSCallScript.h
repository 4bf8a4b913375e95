// The short Python script that the MCP server's script tool runs for one admitted AWS request,
// and the check of the tool's result. The parameters travel as JSON text inside a string literal,
// so no value can change what the script does; the result must report exactly that one call as
// successful.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kelvo {

struct AWSCallScript {
    static constexpr const char* region = "us-west-2";

    // The script for one call. Service and action are names the gate admitted. Throws
    // json::JsonError when the parameters cannot be written as JSON.
    static std::string make(const std::string& service, const std::string& action,
                            const nlohmann::ordered_json& parameters);

    // The tool call's arguments: {"name": "aws___run_script", "arguments": {"code": script}}.
    static nlohmann::ordered_json toolCall(const std::string& script);

    // The AWS response of the one call the tool result reports; throws "AWS couldn’t finish this
    // step. Try again." when the result is an error, malformed, or reports another or a failed call.
    static nlohmann::ordered_json response(const nlohmann::ordered_json& toolResult, const std::string& service,
                                           const std::string& action);
};

}  // namespace kelvo

#include "KelvoMac/aws/AWSCallScript.h"

#include <nlohmann/json.hpp>

#include "KelvoMac/aws/SetupText.h"
#include "Platform/core/Errors.h"

namespace kelvo {

namespace {

using Json = nlohmann::ordered_json;

constexpr char kStepFailed[] = "AWS couldn’t finish this step. Try again.";

bool isString(const Json& object, const char* key, const std::string& expected) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

}  // namespace

std::string AWSCallScript::make(const std::string& service, const std::string& action, const Json& parameters) {
    // The parameters' JSON text, written once more as a JSON string literal: Python reads it as a
    // plain string and json.loads gives back exactly the parameters.
    const auto literal = jsonText(Json(jsonText(parameters)));
    std::string script = "import json\n";
    script += "params = json.loads(" + literal + ")\n";
    script += "response = await call_boto3(service_name=\"" + service + "\", operation_name=\"" + action +
              "\", region_name=\"" + region + "\", params=params)\n";
    if (service == "lambda") {
        // A function's answer arrives as a stream of JSON bytes.
        script += "payload = response.get('Payload')\n";
        script += "if hasattr(payload, 'read'): payload = payload.read()\n";
        script += "if isinstance(payload, bytes): payload = payload.decode('utf-8')\n";
        script += "if isinstance(payload, str): payload = json.loads(payload)\n";
        script += "response['Payload'] = payload\n";
    }
    script += "result = {\"response\": response}\n";
    script += "result";
    return script;
}

Json AWSCallScript::toolCall(const std::string& script) {
    return {{"name", "aws___run_script"}, {"arguments", {{"code", script}}}};
}

Json AWSCallScript::response(const Json& toolResult, const std::string& service, const std::string& action) {
    const auto fail = [] { return KelvoError(kStepFailed); };
    if (!toolResult.is_object()) throw fail();
    if (const auto it = toolResult.find("isError"); it != toolResult.end() && *it == true) throw fail();
    const auto content = toolResult.find("structuredContent");
    if (content == toolResult.end() || !content->is_object()) throw fail();
    if (!isString(*content, "status", "success")) throw fail();
    const auto calls = content->find("api_calls");
    if (calls == content->end() || !calls->is_array() || calls->size() != 1) throw fail();
    const auto& call = calls->front();
    if (!call.is_object() || !isString(call, "service", service) || !isString(call, "operation", action) ||
        !isString(call, "status", "success"))
        throw fail();
    const auto value = content->find("return_value");
    if (value == content->end() || !value->is_object()) throw fail();
    const auto response = value->find("response");
    if (response == value->end() || !response->is_object()) throw fail();
    return *response;
}

}  // namespace kelvo

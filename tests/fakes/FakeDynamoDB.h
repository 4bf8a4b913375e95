// DynamoDB in the in-memory AWS account: tables of items keyed by their "pk" string attribute,
// with GetItem, PutItem, DeleteItem and TransactWriteItems (ConditionCheck, Put, Delete), whose
// condition expressions are evaluated as DynamoDB would: attribute_exists, attribute_not_exists,
// size(), = <> < <= > >=, AND, OR, NOT and parentheses, "#name" and ":value" placeholders. A
// failed condition refuses the call (ConditionalCheckFailedException, or
// TransactionCanceledException for a transaction, which then writes nothing).
//
// State: state("dynamodb")["tables"][table][pk] = the item in attribute-value form
// ({"pk": {"S": "UPDATE_LOCK"}, "requestID": {"S": "…"}}). A table must exist before use
// (createTable); unknown tables give ResourceNotFoundException.
#pragma once

#include <string>

#include "tests/fakes/FakeAWSAccount.h"

namespace kelvo::fakes {

struct FakeDynamoDB {
    static void install(FakeAWSAccount& account);
    static void createTable(FakeAWSAccount& account, const std::string& table);
    // The item, or null when there is none.
    static nlohmann::ordered_json item(FakeAWSAccount& account, const std::string& table, const std::string& pk);
    static void putItem(FakeAWSAccount& account, const std::string& table, nlohmann::ordered_json item);

    // Evaluates a condition expression against an item (null: no item). Throws AWSFault
    // ValidationException for an expression it cannot read.
    static bool evaluate(const std::string& expression, const nlohmann::ordered_json& item,
                         const nlohmann::ordered_json& names, const nlohmann::ordered_json& values);
};

}  // namespace kelvo::fakes

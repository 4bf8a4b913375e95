/*
 * Implements the fake DynamoDB operations registered on a FakeAWSAccount, with each table stored
 * as a JSON object that maps the item's "pk" string to the whole item. Each handler finds the
 * table with tableOf, derives the key string with keyOf and fetches the current item with itemIn.
 * When a ConditionExpression is present, passes evaluates it against that item through a Condition
 * object, which parses and evaluates the expression in one pass. TransactWriteItems checks every
 * action's condition before any write, so a single failure leaves all tables untouched. A table
 * must be created with createTable before tableOf can find it.
 */
#include "tests/fakes/FakeDynamoDB.h"

#include <cctype>
#include <vector>

namespace kelvo::fakes {

namespace {

using Json = nlohmann::ordered_json;

// Builds the ValidationException fault used for every malformed request or expression in this
// file.
AWSFault invalid(const std::string& what) {
    return AWSFault{"ValidationException", what};
}

// A recursive-descent reader of the condition grammar, evaluated while it reads.
class Condition {
public:
    // Holds references rather than copies, so the text, item and placeholder maps must outlive the
    // object; evaluate builds and runs it within one expression, which keeps that true.
    Condition(const std::string& text, const Json& item, const Json& names, const Json& values)
        : text_(text), item_(item), names_(names), values_(values) {}

    // Text left after the top-level OR expression is rejected rather than ignored; for example,
    // the trailing ")" in "a = :v)" throws.
    bool run() {
        const bool result = orExpression();
        skipSpace();
        if (pos_ != text_.size()) throw invalid("Invalid ConditionExpression near: " + text_.substr(pos_));
        return result;
    }

private:
    void skipSpace() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    }
    // Matches only whole, case-sensitive words: at "ORDER" the check for "OR" fails because the
    // next character 'D' is alphanumeric, so an attribute name beginning with a keyword is still
    // read as a name.
    bool keyword(const char* word) {
        skipSpace();
        const std::string w(word);
        if (text_.compare(pos_, w.size(), w) != 0) return false;
        const auto end = pos_ + w.size();
        if (end < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[end])) || text_[end] == '_'))
            return false;
        pos_ = end;
        return true;
    }
    // Matches the literal text with no word-boundary check, so callers must try longer symbols
    // before their prefixes.
    bool symbol(const char* s) {
        skipSpace();
        const std::string w(s);
        if (text_.compare(pos_, w.size(), w) != 0) return false;
        pos_ += w.size();
        return true;
    }
    void expect(const char* s) {
        if (!symbol(s)) throw invalid(std::string("Invalid ConditionExpression: expected ") + s);
    }
    // Reads a run of letters, digits, '_', '#' and ':', so a path such as "a.b" stops at the dot
    // and the rest must match an operator or fail.
    std::string token() {
        skipSpace();
        const auto start = pos_;
        while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_' ||
                                       text_[pos_] == '#' || text_[pos_] == ':'))
            ++pos_;
        if (start == pos_) throw invalid("Invalid ConditionExpression near: " + text_.substr(start));
        return text_.substr(start, pos_ - start);
    }
    // A "#name" must map to a string in names_, or the call throws; any other name is used
    // literally.
    std::string attributeName(const std::string& name) {
        if (name.starts_with("#")) {
            if (!names_.is_object() || !names_.contains(name) || !names_[name].is_string())
                throw invalid("An expression attribute name used in the document path is not defined; name: " + name);
            return names_[name].get<std::string>();
        }
        return name;
    }
    // An operand: a placeholder value, an attribute's value (null when absent) or size(path).
    Json operand() {
        // The attribute value has the form {"S":"abc"}, so begin().value() takes the content under
        // its single type key: {"S":"abc"} gives {"N":"3"}, and a four-element "L" gives
        // {"N":"4"}; a missing attribute gives null.
        if (keyword("size")) {
            expect("(");
            const Json value = attribute(token());
            expect(")");
            if (value.is_null()) return Json();
            const Json& content = value.begin().value();
            const std::size_t size = content.is_string() ? content.get<std::string>().size() : content.size();
            return Json{{"N", std::to_string(size)}};
        }
        const std::string name = token();
        if (name.starts_with(":")) {
            if (!values_.is_object() || !values_.contains(name))
                throw invalid("An expression attribute value used in expression is not defined; value: " + name);
            // Placeholder values are returned as given, without checking that they are in
            // attribute-value form.
            return values_[name];
        }
        return attribute(name);
    }
    // Gives null both when there is no item (null item_) and when the item lacks the attribute,
    // which is what attribute_exists and comparisons test.
    Json attribute(const std::string& name) {
        const auto resolved = attributeName(name);
        if (!item_.is_object() || !item_.contains(resolved)) return Json();
        return item_[resolved];
    }
    // Returns -1, 0 or 1, comparing numbers by their parsed double and strings by byte order. Any
    // other pair is only equal (0) or not (2), so ordering operators fail and only "<>" can hold.
    // For example, {"N":"10"} against {"N":"9"} gives 1, whereas as strings "10" would sort first.
    static int compare(const Json& a, const Json& b) {
        if (a.contains("N") && b.contains("N")) {
            const double x = std::stod(a["N"].get<std::string>());
            const double y = std::stod(b["N"].get<std::string>());
            return x < y ? -1 : x > y ? 1 : 0;
        }
        if (a.contains("S") && b.contains("S")) return a["S"].get<std::string>().compare(b["S"].get<std::string>());
        return a == b ? 0 : 2;  // 2: not comparable
    }
    // Reads one condition: a parenthesised group, NOT applied to the next primary only,
    // attribute_exists/attribute_not_exists, or a comparison of two operands.
    bool primary() {
        if (symbol("(")) {
            const bool value = orExpression();
            expect(")");
            return value;
        }
        if (keyword("NOT")) return !primary();
        const bool negated = keyword("attribute_not_exists");
        if (negated || keyword("attribute_exists")) {
            expect("(");
            const bool exists = !attribute(token()).is_null();
            expect(")");
            return negated ? !exists : exists;
        }
        const Json left = operand();
        // Two-character operators come first; otherwise "<=" would match "<" and leave "=" where
        // an operand is expected.
        static const std::vector<std::string> operators = {"<>", "<=", ">=", "=", "<", ">"};
        for (const auto& op : operators) {
            if (!symbol(op.c_str())) continue;
            const Json right = operand();
            // An absent operand makes every comparison false except "<>", which is true; for
            // example, "a = :v" fails when the item has no "a".
            if (left.is_null() || right.is_null()) return op == "<>";
            const int order = compare(left, right);
            if (order == 2) return op == "<>";
            if (op == "=") return order == 0;
            if (op == "<>") return order != 0;
            if (op == "<") return order < 0;
            if (op == "<=") return order <= 0;
            if (op == ">") return order > 0;
            return order >= 0;
        }
        throw invalid("Invalid ConditionExpression: a comparison is missing its operator");
    }
    // primary() is called before "&& value" so that the right operand is always parsed even when
    // the result is already false. Because OR is built from AND groups, AND binds tighter.
    bool andExpression() {
        bool value = primary();
        while (keyword("AND")) value = primary() && value;
        return value;
    }
    // The same evaluation order as andExpression: the right group is parsed before "|| value"
    // short-circuits.
    bool orExpression() {
        bool value = andExpression();
        while (keyword("OR")) value = andExpression() || value;
        return value;
    }

    const std::string& text_;
    const Json& item_;
    const Json& names_;
    const Json& values_;
    // Read cursor into text_; it only moves forward.
    std::size_t pos_ = 0;
};

// Returns a reference into the account state so handlers write in place. A missing or non-string
// TableName gives ValidationException, and an unknown table gives ResourceNotFoundException.
Json& tableOf(FakeAWSAccount& account, const Json& params) {
    if (!params.contains("TableName") || !params["TableName"].is_string())
        throw invalid("Value null at 'tableName' failed to satisfy constraint");
    auto& tables = account.state("dynamodb")["tables"];
    const auto name = params["TableName"].get<std::string>();
    if (!tables.is_object() || !tables.contains(name))
        throw AWSFault{"ResourceNotFoundException", "Requested resource not found"};
    return tables[name];
}

// The key must be exactly {"pk": {"S": ...}}; a second attribute or a non-string pk is rejected as
// a schema mismatch.
std::string keyOf(const Json& key) {
    if (!key.is_object() || key.size() != 1 || !key.contains("pk") || !key["pk"].contains("S"))
        throw invalid("The provided key element does not match the schema");
    return key["pk"]["S"].get<std::string>();
}

// Returns a copy of the stored item, or null when absent, which Condition reads as "no item".
Json itemIn(Json& table, const std::string& pk) {
    return table.contains(pk) ? table[pk] : Json();
}

// No ConditionExpression means the write is allowed. Missing name or value maps default to empty
// objects, so any placeholder they would define throws.
bool passes(const Json& params, const Json& item) {
    if (!params.contains("ConditionExpression")) return true;
    return FakeDynamoDB::evaluate(params["ConditionExpression"].get<std::string>(), item,
                                  params.value("ExpressionAttributeNames", Json::object()),
                                  params.value("ExpressionAttributeValues", Json::object()));
}

}  // namespace

bool FakeDynamoDB::evaluate(const std::string& expression, const Json& item, const Json& names, const Json& values) {
    return Condition(expression, item, names, values).run();
}

// Replaces any existing table of that name with an empty one, dropping its items.
void FakeDynamoDB::createTable(FakeAWSAccount& account, const std::string& table) {
    account.state("dynamodb")["tables"][table] = Json::object();
}

// Direct read for tests that skips all validation; gives null when the table or the item is
// missing.
Json FakeDynamoDB::item(FakeAWSAccount& account, const std::string& table, const std::string& pk) {
    auto& tables = account.state("dynamodb")["tables"];
    if (!tables.contains(table) || !tables[table].contains(pk)) return Json();
    return tables[table][pk];
}

// The item must carry pk.S. The write is unconditional, and operator[] creates the table entry if
// it was never created.
void FakeDynamoDB::putItem(FakeAWSAccount& account, const std::string& table, Json item) {
    const auto pk = item["pk"]["S"].get<std::string>();
    account.state("dynamodb")["tables"][table][pk] = std::move(item);
}

void FakeDynamoDB::install(FakeAWSAccount& account) {
    // A missing item yields an empty object with no "Item" member.
    account.addOperation("dynamodb", "GetItem", [](FakeAWSAccount& a, const Json& params) {
        auto& table = tableOf(a, params);
        const auto item = itemIn(table, keyOf(params.value("Key", Json())));
        return item.is_null() ? Json::object() : Json{{"Item", item}};
    });
    account.addOperation("dynamodb", "PutItem", [](FakeAWSAccount& a, const Json& params) {
        auto& table = tableOf(a, params);
        // Wraps only the item's pk so that keyOf validates the key alone; the item's other
        // attributes pass through. The condition is checked against the item already stored, so
        // attribute_not_exists(pk) refuses an overwrite.
        const auto pk = keyOf(Json{{"pk", params.value("Item", Json::object()).value("pk", Json())}});
        if (!passes(params, itemIn(table, pk)))
            throw AWSFault{"ConditionalCheckFailedException", "The conditional request failed"};
        table[pk] = params["Item"];
        return Json::object();
    });
    // Deleting an absent item succeeds unless a condition such as attribute_exists(pk) fails
    // against the null item.
    account.addOperation("dynamodb", "DeleteItem", [](FakeAWSAccount& a, const Json& params) {
        auto& table = tableOf(a, params);
        const auto pk = keyOf(params.value("Key", Json()));
        if (!passes(params, itemIn(table, pk)))
            throw AWSFault{"ConditionalCheckFailedException", "The conditional request failed"};
        table.erase(pk);
        return Json::object();
    });
    account.addOperation("dynamodb", "TransactWriteItems", [](FakeAWSAccount& a, const Json& params) {
        // Between 1 and 100 actions are accepted.
        const auto items = params.value("TransactItems", Json::array());
        if (!items.is_array() || items.empty() || items.size() > 100)
            throw invalid("1 validation error detected: TransactItems");
        // Check every condition first; nothing is written unless all pass.
        std::vector<std::string> reasons;
        // Collects one reason per action in order; for example, three actions where only the
        // second fails give "[None, ConditionalCheckFailed, None]".
        bool cancelled = false;
        for (const auto& entry : items) {
            if (!entry.is_object() || entry.size() != 1) throw invalid("TransactItems entries hold one action");
            const std::string kind = entry.begin().key();
            const Json& action = entry.begin().value();
            auto& table = tableOf(a, action);
            // Any kind other than "Put" takes its key from "Key"; of those, only Delete writes
            // later, so ConditionCheck contributes just its condition.
            const std::string pk = kind == "Put"
                                       ? keyOf(Json{{"pk", action.value("Item", Json::object()).value("pk", Json())}})
                                       : keyOf(action.value("Key", Json()));
            const bool ok = passes(action, itemIn(table, pk));
            reasons.push_back(ok ? "None" : "ConditionalCheckFailed");
            // The loop does not stop at the first failure, so every action still gets a reason.
            cancelled = cancelled || !ok;
        }
        if (cancelled) {
            std::string list;
            for (const auto& r : reasons) list += (list.empty() ? "" : ", ") + r;
            throw AWSFault{
                "TransactionCanceledException",
                "Transaction cancelled, please refer cancellation reasons for specific reasons [" + list + "]"};
        }
        // Writes run in list order, so a later action on the same pk overrides an earlier one.
        for (const auto& entry : items) {
            const std::string kind = entry.begin().key();
            const Json& action = entry.begin().value();
            auto& table = tableOf(a, action);
            if (kind == "Put") table[action["Item"]["pk"]["S"].get<std::string>()] = action["Item"];
            if (kind == "Delete") table.erase(keyOf(action["Key"]));
        }
        return Json::object();
    });
}

}  // namespace kelvo::fakes

#pragma once
// The property-list value that registry properties, the CoreDisplay information
// dictionary, ColorSync records and option dictionaries are made of. A null Value
// stands for a null CF reference. Values are immutable and cheap to copy (shared
// storage), so "owned" results need no explicit release: dropping the last copy
// releases it. Objects that are not plist data (display modes, UUID objects) ride in
// the Object kind so a "not an array of modes" answer can be built in tests.
#include <QByteArray>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace platform::cf {

class Value;

// Base of the opaque, non-plist objects a Value can carry.
class Object {
public:
    virtual ~Object() = default;
    virtual const char* typeName() const = 0;
};

class Value {
public:
    enum class Kind { Null, String, Integer, Real, Boolean, Data, Url, Uuid, Array, Dictionary, Object };
    using Array = std::vector<Value>;
    // Insertion-ordered; keys are Values so a dictionary with a non-string key can exist.
    using Dictionary = std::vector<std::pair<Value, Value>>;

    Value() = default; // null
    static Value string(const QString& s);
    static Value integer(int64_t v);
    static Value unsignedInteger(uint64_t v);
    static Value real(double v);
    static Value boolean(bool v);
    static Value data(const QByteArray& bytes);
    static Value url(const QString& filePath);
    static Value uuid(const QUuid& u);
    static Value array(Array items);
    static Value dictionary(Dictionary entries);
    static Value object(std::shared_ptr<const Object> obj);

    Kind kind() const { return kind_; }
    bool isNull() const { return kind_ == Kind::Null; }
    bool isString() const { return kind_ == Kind::String; }
    bool isNumber() const { return kind_ == Kind::Integer || kind_ == Kind::Real; }
    bool isBoolean() const { return kind_ == Kind::Boolean; }
    bool isData() const { return kind_ == Kind::Data; }
    bool isArray() const { return kind_ == Kind::Array; }
    bool isDictionary() const { return kind_ == Kind::Dictionary; }
    bool isObject() const { return kind_ == Kind::Object; }

    // Typed reads in the manner of a Swift `as?` cast; none when the kind differs.
    std::optional<QString> asString() const;
    std::optional<QByteArray> asData() const;
    std::optional<bool> asBoolean() const;             // Booleans only, never numbers
    std::optional<int64_t> asInt64() const;            // integers; reals truncated toward zero when finite and in range
    std::optional<uint32_t> asUInt32Bits() const;      // a number's low 32 bits (NSNumber.uint32Value)
    std::optional<double> asDouble() const;
    std::optional<QString> asUrlPath() const;
    std::optional<QUuid> asUuid() const;
    const Array* asArray() const;
    const Dictionary* asDictionary() const;
    // The dictionary when every key is a string; none otherwise (refused as a whole).
    std::optional<std::vector<std::pair<QString, Value>>> asStringKeyedDictionary() const;
    // The dictionary when every key and every value is a string.
    std::optional<std::vector<std::pair<QString, QString>>> asStringToStringDictionary() const;
    std::shared_ptr<const Object> asObject() const;
    template <typename T>
    std::shared_ptr<const T> asObjectOf() const { return std::dynamic_pointer_cast<const T>(asObject()); }

    // Dictionary lookup by string key (first match); null Value when absent or not a dictionary.
    Value operator[](const QString& key) const;
    Value get(const QString& key) const { return (*this)[key]; }
    bool contains(const QString& key) const;

    bool operator==(const Value& other) const;

public:
    struct Storage; // defined in the .cpp

private:
    Kind kind_ = Kind::Null;
    std::shared_ptr<const Storage> storage_;
};

// Builds a string-keyed dictionary in the given order.
Value makeDictionary(std::initializer_list<std::pair<QString, Value>> entries);

} // namespace platform::cf

/*
 * Implements an immutable tagged value: each factory sets `kind_` and puts its payload in a newly
 * made shared `Storage` variant, so copies of a Value share one payload. Every reader checks
 * `kind_` before `std::get`-ing the matching alternative, so the kind and the stored alternative
 * must always agree; a Null value has no storage and is never dereferenced. The Integer kind holds
 * either an `int64_t` or a `uint64_t`, and readers try the signed one first. Dictionary lookups
 * scan the entries in insertion order, matching only string keys.
 */
#include "Platform/CoreFoundation.h"

#include <cmath>
#include <limits>
#include <variant>

namespace platform::cf {

struct Value::Storage {
    std::variant<std::monostate, QString, int64_t, uint64_t, double, bool, QByteArray, QUuid, Array, Dictionary,
                 std::shared_ptr<const Object>>
        v;
    bool isUnsigned = false;
};

namespace {
// Each call builds a fresh Storage and hands it out as pointer-to-const, so a payload cannot
// change once it is shared.
template <typename T>
std::shared_ptr<const Value::Storage> make(T&& value)
{
    auto s = std::make_shared<Value::Storage>();
    s->v = std::forward<T>(value);
    return s;
}
} // namespace

Value Value::string(const QString& s)
{
    Value v;
    v.kind_ = Kind::String;
    v.storage_ = make(QString(s));
    return v;
}
Value Value::integer(int64_t i)
{
    Value v;
    v.kind_ = Kind::Integer;
    v.storage_ = make(int64_t(i));
    return v;
}
Value Value::unsignedInteger(uint64_t i)
{
    Value v;
    // The kind stays Integer; only the `uint64_t` alternative in the variant marks the value as
    // unsigned, which is why readers fall back from `get_if<int64_t>`.
    v.kind_ = Kind::Integer;
    v.storage_ = make(uint64_t(i));
    return v;
}
Value Value::real(double d)
{
    Value v;
    v.kind_ = Kind::Real;
    v.storage_ = make(double(d));
    return v;
}
Value Value::boolean(bool b)
{
    Value v;
    v.kind_ = Kind::Boolean;
    v.storage_ = make(bool(b));
    return v;
}
Value Value::data(const QByteArray& bytes)
{
    Value v;
    v.kind_ = Kind::Data;
    v.storage_ = make(QByteArray(bytes));
    return v;
}
Value Value::url(const QString& filePath)
{
    Value v;
    v.kind_ = Kind::Url;
    v.storage_ = make(QString(filePath));
    return v;
}
Value Value::uuid(const QUuid& u)
{
    Value v;
    v.kind_ = Kind::Uuid;
    v.storage_ = make(QUuid(u));
    return v;
}
Value Value::array(Array items)
{
    Value v;
    v.kind_ = Kind::Array;
    v.storage_ = make(std::move(items));
    return v;
}
Value Value::dictionary(Dictionary entries)
{
    Value v;
    v.kind_ = Kind::Dictionary;
    v.storage_ = make(std::move(entries));
    return v;
}
Value Value::object(std::shared_ptr<const Object> obj)
{
    // A null object pointer gives a Null Value, not an Object with nothing in it, so `asObject` on
    // the Object kind never returns null.
    if (!obj)
        return {};
    Value v;
    v.kind_ = Kind::Object;
    v.storage_ = make(std::move(obj));
    return v;
}

std::optional<QString> Value::asString() const
{
    if (kind_ != Kind::String)
        return std::nullopt;
    return std::get<QString>(storage_->v);
}

std::optional<QByteArray> Value::asData() const
{
    if (kind_ != Kind::Data)
        return std::nullopt;
    return std::get<QByteArray>(storage_->v);
}

std::optional<bool> Value::asBoolean() const
{
    if (kind_ != Kind::Boolean)
        return std::nullopt;
    return std::get<bool>(storage_->v);
}

std::optional<int64_t> Value::asInt64() const
{
    if (kind_ == Kind::Integer) {
        if (auto p = std::get_if<int64_t>(&storage_->v))
            return *p;
        // Values above 2^63-1 wrap in the cast, so 2^63 comes out as INT64_MIN.
        return static_cast<int64_t>(std::get<uint64_t>(storage_->v));
    }
    if (kind_ == Kind::Real) {
        const double d = std::get<double>(storage_->v);
        // 9.2233720368547758e18 is 2^63, so the accepted range is [-2^63, 2^63). NaN and
        // infinities give none, and the cast truncates toward zero: 3.9 gives 3 and -3.9 gives -3.
        if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18)
            return std::nullopt;
        return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

std::optional<uint32_t> Value::asUInt32Bits() const
{
    if (kind_ == Kind::Integer) {
        if (auto p = std::get_if<int64_t>(&storage_->v))
            return static_cast<uint32_t>(static_cast<uint64_t>(*p));
        return static_cast<uint32_t>(std::get<uint64_t>(storage_->v));
    }
    if (kind_ == Kind::Real) {
        if (auto i = asInt64())
            return static_cast<uint32_t>(static_cast<uint64_t>(*i));
        // A real that `asInt64` refuses (non-finite or out of range) yields 0, not none.
        return 0u;
    }
    return std::nullopt;
}

std::optional<double> Value::asDouble() const
{
    if (kind_ == Kind::Real)
        return std::get<double>(storage_->v);
    if (kind_ == Kind::Integer) {
        if (auto p = std::get_if<int64_t>(&storage_->v))
            return static_cast<double>(*p);
        // Unsigned values above 2^53 round to the nearest representable double.
        return static_cast<double>(std::get<uint64_t>(storage_->v));
    }
    return std::nullopt;
}

std::optional<QString> Value::asUrlPath() const
{
    if (kind_ != Kind::Url)
        return std::nullopt;
    return std::get<QString>(storage_->v);
}

std::optional<QUuid> Value::asUuid() const
{
    if (kind_ != Kind::Uuid)
        return std::nullopt;
    return std::get<QUuid>(storage_->v);
}

const Value::Array* Value::asArray() const
{
    // The pointer aims into the shared storage, so it stays valid only while some Value holding
    // that storage is alive.
    return kind_ == Kind::Array ? &std::get<Array>(storage_->v) : nullptr;
}

const Value::Dictionary* Value::asDictionary() const
{
    return kind_ == Kind::Dictionary ? &std::get<Dictionary>(storage_->v) : nullptr;
}

// One non-string key refuses the whole dictionary, not just that entry; the result keeps the
// original order.
std::optional<std::vector<std::pair<QString, Value>>> Value::asStringKeyedDictionary() const
{
    const Dictionary* d = asDictionary();
    if (!d)
        return std::nullopt;
    std::vector<std::pair<QString, Value>> out;
    out.reserve(d->size());
    for (const auto& [k, v] : *d) {
        auto key = k.asString();
        if (!key)
            return std::nullopt;
        out.emplace_back(*key, v);
    }
    return out;
}

std::optional<std::vector<std::pair<QString, QString>>> Value::asStringToStringDictionary() const
{
    const Dictionary* d = asDictionary();
    if (!d)
        return std::nullopt;
    std::vector<std::pair<QString, QString>> out;
    out.reserve(d->size());
    for (const auto& [k, v] : *d) {
        auto key = k.asString();
        auto value = v.asString();
        if (!key || !value)
            return std::nullopt;
        out.emplace_back(*key, *value);
    }
    return out;
}

std::shared_ptr<const Object> Value::asObject() const
{
    if (kind_ != Kind::Object)
        return nullptr;
    return std::get<std::shared_ptr<const Object>>(storage_->v);
}

Value Value::operator[](const QString& key) const
{
    const Dictionary* d = asDictionary();
    if (!d)
        return {};
    for (const auto& [k, v] : *d) {
        // The scan is linear and the first match wins, so with duplicate keys the later entries
        // are never returned.
        if (auto s = k.asString(); s && *s == key)
            return v;
    }
    return {};
}

bool Value::contains(const QString& key) const
{
    const Dictionary* d = asDictionary();
    if (!d)
        return false;
    for (const auto& [k, v] : *d) {
        if (auto s = k.asString(); s && *s == key)
            return true;
    }
    return false;
}

bool Value::operator==(const Value& other) const
{
    if (kind_ != other.kind_)
        return false;
    if (kind_ == Kind::Null)
        return true;
    // Copies share storage, so identical payloads short-circuit without a deep comparison.
    if (storage_ == other.storage_)
        return true;
    switch (kind_) {
    case Kind::Integer:
    case Kind::Real:
        // Both views are compared because doubles alone merge large integers: 2^53 and 2^53+1
        // convert to the same double but differ as int64. Two NaN reals compare unequal because
        // NaN != NaN. Since kinds must match, integer 1 and real 1.0 are unequal, while signed 5
        // and unsigned 5 are equal.
        return asDouble() == other.asDouble() && asInt64() == other.asInt64();
    case Kind::Array:
        return *asArray() == *other.asArray();
    case Kind::Dictionary:
        return *asDictionary() == *other.asDictionary();
    case Kind::Object:
        // Objects are equal only when they are the same instance.
        return asObject() == other.asObject();
    default:
        // String and Url both hold a QString, but the kind check above already keeps them apart.
        return storage_->v == other.storage_->v;
    }
}

// Duplicate keys are kept as given, so `operator[]` will return the first of them.
Value makeDictionary(std::initializer_list<std::pair<QString, Value>> entries)
{
    Value::Dictionary d;
    d.reserve(entries.size());
    for (const auto& [k, v] : entries)
        d.emplace_back(Value::string(k), v);
    return Value::dictionary(std::move(d));
}

} // namespace platform::cf

/*
 * In-memory doubles for the DDC, brightness and display-manager protocols. FakeDDC keys its
 * values, failures and read counts by a (display, VCP code) pair and guards all of them with one
 * mutex, so it can be called from several threads. A test seeds it with setValue, failWrites and
 * setSupported, runs the code under test, then inspects writes(), reads(), supportQuestions() and
 * cacheRefreshes(). Every future it returns is already finished. RecordingBrightness answers 0.5
 * everywhere and records only steps, while FakeDisplays serves `list` and keeps the latest
 * reconfiguration callback for the test to fire.
 */
#pragma once
// In-memory stand-ins for the DDC service and the display manager, for tests of the
// services and the coordinator that hold them through their protocols.
#include "Models/DisplayModels.h"
#include "Models/ServiceProtocols.h"

#include <QUuid>
#include <QFuture>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace servicefakes {

// A DDC service whose monitors are plain tables: per display and code a value (or no
// answer), writes that can be made to fail, and a log of all traffic.
class FakeDDC : public velmora::DDCControlling {
public:
    // One logged write; the defaulted equality lets a test compare writes() with an expected
    // vector directly.
    struct Write {
        uint32_t display;
        uint8_t code;
        uint16_t value;
        bool operator==(const Write&) const = default;
    };

    // Storing nullopt makes readVCP answer "no value", the same answer as a code never set.
    void setValue(uint32_t display, uint8_t code, std::optional<velmora::VCPValue> value)
    {
        std::lock_guard g(mutex_);
        values_[{display, code}] = value;
    }
    // A failing write is still logged but leaves the stored value alone, and its future yields
    // false.
    void failWrites(uint32_t display, uint8_t code, bool fail = true)
    {
        std::lock_guard g(mutex_);
        if (fail)
            failing_.insert({display, code});
        else
            failing_.erase({display, code});
    }
    // A display never given here reports no DDC support.
    void setSupported(uint32_t display, bool supported)
    {
        std::lock_guard g(mutex_);
        supported_[display] = supported;
    }
    std::vector<Write> writes() const
    {
        std::lock_guard g(mutex_);
        return writes_;
    }
    // Counts every readVCP call for the pair, including calls that got no answer.
    int reads(uint32_t display, uint8_t code) const
    {
        std::lock_guard g(mutex_);
        auto it = readCounts_.find({display, code});
        return it == readCounts_.end() ? 0 : it->second;
    }
    int supportQuestions() const
    {
        std::lock_guard g(mutex_);
        return supportQuestions_;
    }
    // Clears only writes and read counts; support questions, cache refreshes, values and failures
    // stay.
    void clearLog()
    {
        std::lock_guard g(mutex_);
        writes_.clear();
        readCounts_.clear();
    }

    bool supportsDDC(uint32_t displayID) override
    {
        std::lock_guard g(mutex_);
        ++supportQuestions_;
        auto it = supported_.find(displayID);
        return it != supported_.end() && it->second;
    }
    QFuture<std::optional<velmora::VCPValue>> readVCP(uint32_t displayID, uint8_t code) override
    {
        std::lock_guard g(mutex_);
        ++readCounts_[{displayID, code}];
        auto it = values_.find({displayID, code});
        return QtFuture::makeReadyFuture(it == values_.end() ? std::optional<velmora::VCPValue>() : it->second);
    }
    QFuture<bool> writeVCP(uint32_t displayID, uint8_t code, uint16_t value) override
    {
        std::lock_guard g(mutex_);
        writes_.push_back({displayID, code, value});
        const bool ok = !failing_.count({displayID, code});
        if (ok) {
            // operator[] inserts an empty entry for an unseeded pair, so a successful write
            // updates `current` only on codes seeded with a value; for example, writing 50 to an
            // unseeded code still reads back as nothing.
            auto& v = values_[{displayID, code}];
            if (v)
                v->current = value;
        }
        return QtFuture::makeReadyFuture(ok);
    }
    void refreshServiceCache(const std::vector<uint32_t>& displayIDs) override
    {
        std::lock_guard g(mutex_);
        cacheRefreshes_.push_back(displayIDs);
    }
    std::vector<std::vector<uint32_t>> cacheRefreshes() const
    {
        std::lock_guard g(mutex_);
        return cacheRefreshes_;
    }

private:
    // Mutable so the const accessors can lock it too.
    mutable std::mutex mutex_;
    std::map<std::pair<uint32_t, uint8_t>, std::optional<velmora::VCPValue>> values_;
    std::set<std::pair<uint32_t, uint8_t>> failing_;
    std::map<uint32_t, bool> supported_;
    std::vector<Write> writes_;
    std::map<std::pair<uint32_t, uint8_t>, int> readCounts_;
    int supportQuestions_ = 0;
    std::vector<std::vector<uint32_t>> cacheRefreshes_;
};

// A brightness service with nothing behind it: every reading is half way, settings go
// nowhere, and each step is recorded with the display it went to.
class RecordingBrightness : public velmora::BrightnessControlling {
public:
    // (display ID, delta) for each stepBrightness call, in call order.
    std::vector<std::pair<uint32_t, double>> steps;

    // Hands back the preferred mode unchanged, so every display acts as if it supports whatever
    // mode is asked for.
    velmora::BrightnessControlMode effectiveBrightnessMode(const velmora::DisplayInfo&,
                                                           velmora::BrightnessControlMode m) override
    {
        return m;
    }
    QFuture<double> getBrightness(const velmora::DisplayInfo&) override { return QtFuture::makeReadyFuture(0.5); }
    // Discards the level and sync flag; only steps are observable on this fake.
    QFuture<void> setBrightness(double, const velmora::DisplayInfo&, bool) override
    {
        return QtFuture::makeReadyFuture();
    }
    QFuture<void> stepBrightness(double delta, const velmora::DisplayInfo& d, bool) override
    {
        steps.emplace_back(d.id, delta);
        return QtFuture::makeReadyFuture();
    }
    QFuture<double> getContrast(const velmora::DisplayInfo&) override { return QtFuture::makeReadyFuture(0.5); }
    QFuture<void> setContrast(double, const velmora::DisplayInfo&) override { return QtFuture::makeReadyFuture(); }
    QFuture<double> getVolume(const velmora::DisplayInfo&) override { return QtFuture::makeReadyFuture(0.5); }
    QFuture<void> setVolume(double, const velmora::DisplayInfo&) override { return QtFuture::makeReadyFuture(); }
    QFuture<bool> toggleMute(const velmora::DisplayInfo&) override { return QtFuture::makeReadyFuture(false); }
};

// A display manager that lists what the test gives it.
class FakeDisplays : public velmora::DisplayManaging {
public:
    std::vector<velmora::DisplayInfo> list;
    int refreshes = 0;
    // Only the most recent callback is kept: a second registration replaces the first, and
    // unregistering counts the call without clearing it.
    std::function<void()> observer;
    int unregistered = 0;

    std::vector<velmora::DisplayInfo> displays() const override { return list; }
    void refreshDisplays() override { ++refreshes; }
    std::optional<velmora::DisplayInfo> display(uint32_t displayID) const override
    {
        // Linear search returning the first entry with that ID, so duplicates after it are never
        // seen.
        for (const auto& d : list)
            if (d.id == displayID)
                return d;
        return std::nullopt;
    }
    std::optional<velmora::DisplayInfo> displayForPersistentKey(const QString& key) const override
    {
        // Same first-match rule, keyed by persistentKey.
        for (const auto& d : list)
            if (d.persistentKey == key)
                return d;
        return std::nullopt;
    }
    QUuid registerReconfigurationObserver(std::function<void()> callback) override
    {
        observer = std::move(callback);
        return QUuid::createUuid();
    }
    void unregisterReconfigurationObserver(const QUuid&) override { ++unregistered; }
};

} // namespace servicefakes

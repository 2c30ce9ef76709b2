#pragma once
// A display manager that knows no display and never calls back: for services whose
// tests drive the simulated system directly and need the manager only as a slot.
#include "Models/ServiceProtocols.h"

#include <QUuid>

class SilentDisplayManager : public velmora::DisplayManaging {
public:
    std::vector<velmora::DisplayInfo> displays() const override { return {}; }
    void refreshDisplays() override {}
    std::optional<velmora::DisplayInfo> display(uint32_t) const override { return std::nullopt; }
    std::optional<velmora::DisplayInfo> displayForPersistentKey(const QString&) const override { return std::nullopt; }
    QUuid registerReconfigurationObserver(std::function<void()>) override { return QUuid::createUuid(); }
    void unregisterReconfigurationObserver(const QUuid&) override {}
};

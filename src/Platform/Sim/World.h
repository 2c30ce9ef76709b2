#pragma once
// The simulated display world behind the platform layer: one process-wide,
// replaceable, thread-safe object that every stood-in call acts on.
//
// (Skeleton by the lead; the platform engineer owns and extends this file. The
// parts below are relied on by other modules and keep their shape.)
#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace sim {

class World {
public:
    World();
    virtual ~World();

    // The process-wide world (created on first use: the default world, or the file
    // named by VELMORA_SIM_WORLD when the process initialised it).
    static std::shared_ptr<World> current();
    // Replaces the process-wide world (tests). The previous one is released.
    static void install(std::shared_ptr<World> world);

    // Per-world state of a simulated subsystem that lives in its own source file
    // (gamma tables, ColorSync records, ...). Created on first use, destroyed with
    // the world, so replacing the world resets it. T must be default-constructible
    // and guard its own data.
    template <typename T>
    T& extension()
    {
        std::lock_guard lock(extensionsMutex_);
        auto it = extensions_.find(std::type_index(typeid(T)));
        if (it == extensions_.end())
            it = extensions_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::make_shared<T>())).first;
        return *static_cast<T*>(it->second.get());
    }

private:
    std::mutex extensionsMutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> extensions_;
};

} // namespace sim

#include "Platform/Sim/World.h"

namespace sim {

namespace {
std::mutex g_worldMutex;
std::shared_ptr<World> g_world;
} // namespace

World::World() = default;
World::~World() = default;

std::shared_ptr<World> World::current()
{
    std::lock_guard lock(g_worldMutex);
    if (!g_world)
        g_world = std::make_shared<World>();
    return g_world;
}

void World::install(std::shared_ptr<World> world)
{
    std::shared_ptr<World> previous;
    {
        std::lock_guard lock(g_worldMutex);
        previous = std::move(g_world);
        g_world = std::move(world);
    }
}

} // namespace sim

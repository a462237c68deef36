// Inside the stand-ins: a run of registry changes on this thread written to
// the file once, at its end (the registrar runs a script as one).
#pragma once

namespace velmoran {
namespace platform {

class RegistryBatch
{
public:
    RegistryBatch();
    ~RegistryBatch();
    RegistryBatch(const RegistryBatch&) = delete;
    RegistryBatch& operator=(const RegistryBatch&) = delete;

    // Writes what changed; false when the file did not take it (the
    // changes of the run are then undone).
    bool Commit();

private:
    bool m_committed = false;
};

}  // namespace platform
}  // namespace velmoran

#ifndef VELMORAN_CORE_IDGENERATOR_H
#define VELMORAN_CORE_IDGENERATOR_H

#include <set>

// Hands out small ids from 1 to maxid - 1 in rising order from the last one
// given, wrapping round and passing over ids still in use. No lock: the owner
// calls it under its own.
class IDGenerator
{
public:
    explicit IDGenerator(int maxid);

    // The next free id, or 0 when every id is in use: callers refuse the
    // operation then.
    int GetID();
    void ReleaseID(int id);

private:
    std::set<int> m_setUsedIDs;
    int m_nCounter;
    int m_nMaxID;
};

#endif

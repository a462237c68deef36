#include "core/IDGenerator.h"

#include "core/vqassert.h"

IDGenerator::IDGenerator(int maxid)
    : m_nCounter(0)
    , m_nMaxID(maxid)
{
}

int IDGenerator::GetID()
{
    // One full pass over 0 .. max - 1 visits every id once; stopping there
    // keeps a full generator from spinning for ever.
    for (int step = 0; step < m_nMaxID; ++step)
    {
        if (++m_nCounter >= m_nMaxID)
            m_nCounter = 0;
        if (m_nCounter != 0 && m_setUsedIDs.insert(m_nCounter).second)
            return m_nCounter;
    }
    return 0;
}

void IDGenerator::ReleaseID(int id)
{
    std::set<int>::iterator ite = m_setUsedIDs.find(id);
    VQASSERT(ite != m_setUsedIDs.end());
    if (ite != m_setUsedIDs.end())
        m_setUsedIDs.erase(ite);
}

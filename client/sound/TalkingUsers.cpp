/*
 * Carries voice records from the audio threads to their listeners on one ACE task thread. Post
 * copies the samples into a heap array, packs a Talk record into a message block and queues it
 * without waiting; svc takes each record, Dispatch hands it to the listeners of its sound group,
 * and the samples are freed after. m_postLock guards the running flag and the multiset of sound
 * groups that Post filters by, while m_listenerLock guards the listener set and the call in
 * progress that RemoveListener waits on. Where both are taken, the listener lock comes first.
 */
#include "client/sound/TalkingUsers.h"

#include "core/vqassert.h"

#include <ace/Message_Block.h>

#include <cstring>

TalkingUsers* TalkingUsers::Instance()
{
    // Built on first call; at the process's end its destructor runs Stop, so a running thread is
    // ended and joined then.
    static TalkingUsers instance;
    return &instance;
}

TalkingUsers::TalkingUsers() : m_running(false)
{
    // Until Start reopens it, enqueue and dequeue on this queue fail at once.
    msg_queue()->deactivate();
}

TalkingUsers::~TalkingUsers()
{
    Stop();
}

bool TalkingUsers::IsRunning()
{
    std::lock_guard<std::recursive_mutex> guard(m_postLock);
    return m_running;
}

bool TalkingUsers::Start()
{
    std::lock_guard<std::recursive_mutex> guard(m_postLock);
    if (m_running)
        return false;
    int ret = msg_queue()->activate();
    VQASSERT(ret >= 0);
    if (ret < 0)
        return false;
    msg_queue()->high_water_mark(QUEUE_BYTES);
    msg_queue()->low_water_mark(QUEUE_BYTES);
    // One thread only, so records reach the listeners in the order they were queued.
    ret = activate(THR_NEW_LWP | THR_JOINABLE, 1);
    VQASSERT(ret >= 0);
    if (ret < 0) {
        // Undone so a failed Start leaves the queue closed, as the constructor did, and a later
        // Start can try again.
        msg_queue()->deactivate();
        return false;
    }
    m_running = true;
    return true;
}

bool TalkingUsers::Stop()
{
    {
        std::lock_guard<std::recursive_mutex> guard(m_postLock);
        if (!m_running)
            return false;
        // Cleared first, under the post lock, so Post stops queueing before the queue is closed.
        m_running = false;
    }
    int ret = msg_queue()->deactivate();
    VQASSERT(ret >= 0);
    // Not under a lock: the thread may be inside a listener's call.
    wait();
    // Dequeueing fails on a deactivated queue, so it is reopened just long enough for DropQueued
    // to free what is left, then closed until the next Start.
    msg_queue()->activate();
    DropQueued();
    msg_queue()->deactivate();
    return true;
}

void TalkingUsers::DropQueued()
{
    ACE_Message_Block* mb = nullptr;
    ACE_Time_Value now(ACE_Time_Value::zero);
    while (!msg_queue()->is_empty() && msg_queue()->dequeue_head(mb, &now) != -1) {
        VQASSERT(mb->length() == sizeof(Talk));
        if (mb->length() == sizeof(Talk)) {
            Talk talk;
            // The block holds a bitwise copy of a Talk that owns its samples; copying it out is
            // the only way to reach and free that array.
            std::memcpy(&talk, mb->rd_ptr(), sizeof(talk));
            delete[] talk.samples;
        }
        mb->release();
    }
}

void TalkingUsers::AddListener(TalkingListener* listener)
{
    if (!listener)
        return;
    std::lock_guard<std::recursive_mutex> listenerGuard(m_listenerLock);
    std::lock_guard<std::recursive_mutex> postGuard(m_postLock);
    // A listener already added makes insert answer false, so a duplicate AddListener adds no
    // second count for its group.
    if (m_listeners.insert(listener).second)
        m_soundGroups.insert(listener->GetSoundGroupID());
}

void TalkingUsers::RemoveListener(TalkingListener* listener)
{
    std::unique_lock<std::recursive_mutex> listenerGuard(m_listenerLock);
    {
        std::lock_guard<std::recursive_mutex> postGuard(m_postLock);
        if (m_listeners.erase(listener) == 0)
            return;
        // Erasing by iterator removes one count only, so other listeners of the same group keep it
        // in the set.
        auto it = m_soundGroups.find(listener->GetSoundGroupID());
        if (it != m_soundGroups.end())
            m_soundGroups.erase(it);
    }
    // Once this returns the listener is never called again; a listener that
    // removes itself from its own call does not wait for itself.
    m_callEnded.wait(listenerGuard, [&] {
        return m_calling != listener || m_callingThread == std::this_thread::get_id();
    });
}

size_t TalkingUsers::GetListenerCount()
{
    std::lock_guard<std::recursive_mutex> guard(m_listenerLock);
    return m_listeners.size();
}

void TalkingUsers::Post(int32_t soundGroupID, int32_t userID, int32_t sampleRate, const int16_t* samples,
                        int32_t count)
{
    {
        std::lock_guard<std::recursive_mutex> guard(m_postLock);
        // Checked under the post lock only, so an audio thread never waits for the listener lock
        // that Dispatch holds.
        if (!m_running || m_soundGroups.empty())
            return;
        // With 100 records waiting a post still goes in, making 101; with 101 it is dropped.
        if (msg_queue()->message_count() > MAX_WAITING)
            return;
        if (m_soundGroups.find(soundGroupID) == m_soundGroups.end())
            return;
    }
    Talk talk;
    talk.soundGroupID = soundGroupID;
    talk.userID = userID;
    talk.sampleRate = sampleRate;
    // A null array or a count of zero or less becomes a record with no samples, the
    // stopped-talking case.
    talk.count = samples && count > 0 ? count : 0;
    talk.samples = nullptr;
    if (talk.count > 0) {
        talk.samples = new int16_t[size_t(talk.count)];
        std::memcpy(talk.samples, samples, size_t(talk.count) * sizeof(int16_t));
    }
    // The block carries the Talk by value; the samples live outside it, so the queue's byte marks
    // see only sizeof(Talk) per record.
    ACE_Message_Block* mb = new ACE_Message_Block(sizeof(Talk));
    std::memcpy(mb->wr_ptr(), &talk, sizeof(talk));
    mb->wr_ptr(sizeof(talk));
    ACE_Time_Value now(ACE_Time_Value::zero);
    // A full or closed queue rejects at once; nothing else owns the array and block, so they are
    // freed here.
    if (putq(mb, &now) == -1) {
        delete[] talk.samples;
        mb->release();
    }
}

int TalkingUsers::svc()
{
    ACE_Message_Block* mb = nullptr;
    // getq blocks until a record arrives and returns -1 once Stop deactivates the queue.
    while (getq(mb) != -1) {
        VQASSERT(mb->length() == sizeof(Talk));
        if (mb->length() == sizeof(Talk)) {
            Talk talk;
            std::memcpy(&talk, mb->rd_ptr(), sizeof(talk));
            Dispatch(talk);
            // Freed only after every listener's OnTalk has returned, so listeners may read the
            // samples but must not keep the pointer.
            delete[] talk.samples;
        }
        mb->release();
    }
    return 0;
}

void TalkingUsers::Dispatch(const Talk& talk)
{
    std::vector<TalkingListener*> group;
    // The group is copied under the lock, so a listener added while calls run waits for the next
    // record.
    std::unique_lock<std::recursive_mutex> guard(m_listenerLock);
    for (TalkingListener* listener : m_listeners) {
        if (listener->GetSoundGroupID() == talk.soundGroupID)
            group.push_back(listener);
    }
    // Each call runs outside the lock; one removed meanwhile is skipped.
    for (TalkingListener* listener : group) {
        if (m_listeners.count(listener) == 0)
            continue;
        // Set before unlocking, so a RemoveListener on another thread sees this call in progress
        // and waits for it.
        m_calling = listener;
        m_callingThread = std::this_thread::get_id();
        guard.unlock();
        listener->OnTalk(talk.userID, talk.sampleRate, talk.samples, talk.count);
        guard.lock();
        m_calling = nullptr;
        // Wakes every waiting RemoveListener; each rechecks whether its own listener is still
        // being called.
        m_callEnded.notify_all();
    }
}

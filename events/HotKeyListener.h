// Who hears about hot keys and, through the test hook, about every key.
#pragma once

class HotKeyListener
{
public:
    virtual void OnHotKeyActive(int hotkeyid) = 0;
    virtual void OnHotKeyInactive(int hotkeyid) = 0;
    virtual void OnKeyDown(unsigned int virtualkey) = 0;
    virtual void OnKeyUp(unsigned int virtualkey) = 0;

protected:
    ~HotKeyListener() = default;
};

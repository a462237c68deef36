#ifndef VELMORAN_TESTS_SUPPORT_SOUNDPLUGINS_H
#define VELMORAN_TESTS_SUPPORT_SOUNDPLUGINS_H

#include <dirent.h>
#include <dlfcn.h>

#include <string>

// ALSA unloads its plugins, and the libraries they bring, when a device list
// is closed; what those libraries keep for the process is then reported at
// exit from an unknown module, which no suppression can name. Under ASan the
// test programs keep them loaded, so their names stay on those reports.
inline void KeepSoundPluginsLoaded()
{
#if defined(__SANITIZE_ADDRESS__)
    const char* const DIRS[] = {"/usr/lib/x86_64-linux-gnu/alsa-lib", "/usr/lib/alsa-lib"};
    for (const char* dir : DIRS)
    {
        DIR* d = opendir(dir);
        if (!d)
            continue;
        while (dirent* e = readdir(d))
        {
            std::string name = e->d_name;
            if (name.rfind("libasound_module_pcm_", 0) == 0 && name.size() > 3 &&
                name.compare(name.size() - 3, 3, ".so") == 0)
                dlopen((std::string(dir) + "/" + name).c_str(), RTLD_NOW | RTLD_NODELETE);
        }
        closedir(d);
    }
#endif
}

#endif

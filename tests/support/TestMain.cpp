#include <ace/Init_ACE.h>
#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <dlfcn.h>

#include <string>

#if defined(__SANITIZE_ADDRESS__)
namespace {

void KeepSoundPluginsLoaded()
{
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
}

} // namespace
#endif

int main(int argc, char** argv)
{
    ACE::init();
    // A peer that closes first must not kill the test program.
    signal(SIGPIPE, SIG_IGN);
#if defined(__SANITIZE_ADDRESS__)
    // ALSA unloads its plugins, and the libraries they bring, when a device
    // list is closed; what those libraries keep for the process is then
    // reported at exit from an unknown module, which no suppression can
    // name. Keeping them loaded keeps their names on those reports.
    KeepSoundPluginsLoaded();
#endif
    testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    ACE::fini();
    return result;
}

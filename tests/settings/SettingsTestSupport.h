/*
 * Test helpers for the settings tests: a self-removing temporary directory, whole-file text
 * reading and writing, a one-line printout of a TinyXML node and a query of a file's permission
 * bits. The fixtures here each own one TempDir and build their file paths with Path, so what a
 * test writes under that directory is removed when the fixture is destroyed.
 */
#ifndef VELMORAN_TESTS_SETTINGS_SETTINGSTESTSUPPORT_H
#define VELMORAN_TESTS_SETTINGS_SETTINGSTESTSUPPORT_H

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tinyxml.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// A fresh directory for one test, removed with everything in it.
class TempDir
{
public:
    TempDir()
    {
        const char* base = std::getenv("TMPDIR");
        // An empty TMPDIR is treated like an unset one, so the template never starts with a bare
        // slash.
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/velmoran-settings-XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated copy
        // of the template.
        std::vector<char> path(pattern.begin(), pattern.end());
        path.push_back('\0');
        // On failure m_path stays empty, which makes Valid false and the destructor do nothing.
        if (mkdtemp(path.data()))
            m_path = path.data();
    }
    ~TempDir() { RemoveTree(m_path); }
    // Copying is deleted so that only one object removes the tree.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool Valid() const { return !m_path.empty(); }
    std::string Path(const std::string& name) const { return m_path + "/" + name; }

    // Names in the directory, "." and ".." left out.
    std::vector<std::string> Entries() const
    {
        std::vector<std::string> names;
        DIR* dir = opendir(m_path.c_str());
        // A directory that cannot be opened gives an empty list; otherwise the order is whatever
        // readdir returns.
        if (!dir)
            return names;
        while (dirent* entry = readdir(dir))
        {
            std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(dir);
        return names;
    }

private:
    static void RemoveTree(const std::string& path)
    {
        if (path.empty())
            return;
        struct stat status;
        // lstat rather than stat, so a symbolic link is unlinked itself and whatever it points to
        // is left alone.
        if (lstat(path.c_str(), &status) != 0)
            return;
        if (S_ISDIR(status.st_mode))
        {
            if (DIR* dir = opendir(path.c_str()))
            {
                // Names are gathered and the stream closed before any removal, so the directory is
                // not changed while it is being read.
                std::vector<std::string> names;
                while (dirent* entry = readdir(dir))
                {
                    std::string name = entry->d_name;
                    if (name != "." && name != "..")
                        names.push_back(name);
                }
                closedir(dir);
                for (const std::string& name : names)
                    RemoveTree(path + "/" + name);
            }
            // The directory is removed only after its contents; any failure along the way is
            // ignored.
            rmdir(path.c_str());
        }
        else
        {
            unlink(path.c_str());
        }
    }

    std::string m_path;
};

inline void WriteText(const std::string& fileName, const std::string& text)
{
    // Binary mode and truncation make the file hold exactly these bytes, with no line-ending
    // translation.
    std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string ReadText(const std::string& fileName)
{
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(fileName, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// An XML node as one line, for comparing what a settings file holds.
inline std::string Compact(const TiXmlNode& node)
{
    TiXmlPrinter printer;
    // Stream printing writes no indentation or line breaks, so expected XML can be compared as one
    // string.
    printer.SetStreamPrinting();
    node.Accept(&printer);
    return printer.Str();
}

inline int FileMode(const std::string& fileName)
{
    struct stat status;
    if (stat(fileName.c_str(), &status) != 0)
        return -1;
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type; -1 means
    // stat failed.
    return static_cast<int>(status.st_mode & 07777);
}

#endif

#include "ini_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "ini_check.h"

namespace tovr_lib {

namespace {

// Blanks are spaces only: a tab is part of a key or value.
void TrimLine(std::string& line)
{
    size_t end = line.size();
    while (end > 0 && line[end - 1] == '\r')
        --end;
    while (end > 0 && line[end - 1] == ' ')
        --end;
    size_t begin = 0;
    while (begin < end && line[begin] == ' ')
        ++begin;
    line = line.substr(begin, end - begin);
}

struct FileCloser {
    void operator()(FILE* file) const { fclose(file); }
};

// Writes all of `data` to `fd`, retrying short writes and interrupted calls.
bool WriteAll(int fd, const std::string& data)
{
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        const ssize_t written = write(fd, p, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += written;
        left -= static_cast<size_t>(written);
    }
    return true;
}

// The file that a save must replace: a symbolic link is followed so the link survives and
// the temporary file lands on the same file system as the real file.
std::string ResolveTarget(const std::string& target)
{
    char resolved[PATH_MAX];
    if (realpath(target.c_str(), resolved) != nullptr)
        return resolved;
    return target;  // not there yet: created under its own name
}

// Makes the rename itself durable; best effort, the data is already synced.
void SyncDirectoryOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0)
        return;
    fsync(dir_fd);
    close(dir_fd);
}

}  // namespace

int ParseIniSingleConfig(std::string& strLeft, std::string& strRight, const std::string& strConfig)
{
    std::string line = strConfig;
    TrimLine(line);
    if (line.empty() || line[0] == ';' || line[0] == '#')
        return -2;

    const size_t equal = line.find('=');
    if (equal == std::string::npos)
        return -1;

    size_t key_end = equal;
    while (key_end > 0 && line[key_end - 1] == ' ')
        --key_end;
    size_t value_begin = equal + 1;
    while (value_begin < line.size() && line[value_begin] == ' ')
        ++value_begin;

    strLeft = line.substr(0, key_end);
    strRight = line.substr(value_begin);
    return 0;
}

CIniFile::CIniFile() {}

int CIniFile::Load(const std::string& strFile)
{
    if (strFile.empty())
        return -1;

    std::unique_ptr<FILE, FileCloser> file(fopen(strFile.c_str(), "re"));
    if (!file)
        return -2;
    // A directory opens but cannot be read: refuse it instead of loading nothing.
    struct stat file_stat;
    const int stat_ret = fstat(fileno(file.get()), &file_stat);
    if (stat_ret != 0 || S_ISDIR(file_stat.st_mode)) {
        const int reason = stat_ret != 0 ? errno : EISDIR;
        file.reset();
        errno = reason;
        return -2;
    }

    m_mapIni.clear();
    m_mapLine.clear();
    m_vecIgnoredLines.clear();
    m_strFileName = strFile;

    char* raw_line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    int line_number = 0;
    // A read error ends the reading like the end of the file; lines read so far stay.
    while ((length = getline(&raw_line, &capacity, file.get())) >= 0) {
        ++line_number;
        std::string line(raw_line, static_cast<size_t>(length));
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        std::string key, value;
        const int parsed = ParseIniSingleConfig(key, value, line);
        if (parsed == 0) {
            m_mapIni[key] = value;
            m_mapLine[key] = line_number;
        } else if (parsed == -1) {
            m_vecIgnoredLines.emplace_back(line_number, line);
        }
    }
    free(raw_line);
    return 0;
}

int CIniFile::Reload()
{
    return Load(m_strFileName);
}

int CIniFile::Save(const std::string& strFile)
{
    const std::string& target = strFile.empty() ? m_strFileName : strFile;
    if (target.empty())
        return -1;

    std::string content;
    for (const auto& entry : m_mapIni) {
        content += entry.first;
        content += " = ";
        content += entry.second;
        content += '\n';
    }

    // Written beside the target and renamed over it, so a crash or a full disk leaves either
    // the old file or the new one, never a truncated configuration.
    const std::string real_target = ResolveTarget(target);
    std::string temp_name = real_target + ".XXXXXX";
    const int fd = mkostemp(&temp_name[0], O_CLOEXEC);
    if (fd < 0)
        return -2;

    // Keep the permissions and owner of the file being replaced. A new file is not made
    // writable by others even under a zero umask: the configuration steers what runs as root.
    struct stat old_stat;
    if (stat(real_target.c_str(), &old_stat) == 0) {
        fchmod(fd, old_stat.st_mode & 07777);
        // Refused for an unprivileged caller, who then owns the new file: harmless.
        (void)!fchown(fd, old_stat.st_uid, old_stat.st_gid);
    } else {
        fchmod(fd, 0644);
    }

    const bool written = WriteAll(fd, content) && fsync(fd) == 0;
    const bool closed = close(fd) == 0;
    if (!written || !closed || rename(temp_name.c_str(), real_target.c_str()) != 0) {
        unlink(temp_name.c_str());
        return -3;
    }
    SyncDirectoryOf(real_target);
    return 0;
}

std::string CIniFile::GetIni(const std::string& strIni, const std::string& strDefault) const
{
    const auto found = m_mapIni.find(strIni);
    const std::string& value = found == m_mapIni.end() ? strDefault : found->second;
    IniNoteKeyUsed(strIni, value);
    return value;
}

std::string CIniFile::operator[](const std::string& strIni) const
{
    return GetIni(strIni, std::string());
}

int CIniFile::SetIni(const std::string& strIni, const std::string& strValue)
{
    if (strIni.empty())
        return -1;
    m_mapIni[strIni] = strValue;
    return 0;
}

std::string CIniFile::GetFileName() const
{
    return m_strFileName;
}

}  // namespace tovr_lib

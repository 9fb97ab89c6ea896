// Firmware updates of the simulated unit: UPDATE announces a file, the unit
// takes exactly SIZE bytes, stores them in its update folder and answers
// FILE_SAVE; RESTART drops the connection and keeps the unit away for a while.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace tvksim {

struct Command;
struct Request;
struct Reply;
class Output;
class Session;

struct UpdateSettings {
    std::string token;
    std::string updateDir;         // received files land here; empty: not stored
    std::string fileSave = "OK";   // FILE_SAVE result word; "silent": none
};

class Updates {
public:
    // restart(delayMs) runs once a RESTART was accepted, before its reply goes
    // out: the unit stops taking connections for delayMs (-1: for good).
    Updates(UpdateSettings settings, Output& out, std::function<void(int)> restart)
        : settings_(std::move(settings)), out_(out), restart_(std::move(restart)) {}

    // "refuse-file", "restart-delay-ms" and "file-save-delay-ms".
    static bool Owns(const std::string& lowerName);
    // An error text, or empty once taken (only checked when !apply).
    std::string Set(const std::string& lowerName, const std::string& value, bool apply);

    // Adds UPDATE and RESTART; modelLetter makes the RESTART keys (TVKDAT, TVKEXE).
    void Register(std::map<std::string, Command>& commands, char modelLetter);

private:
    Reply AnswerUpdate(const Request& request);
    bool Receive(Session& session, const std::string& path, long long size);

    const UpdateSettings settings_;
    Output& out_;
    std::function<void(int)> restart_;
    std::mutex mutex_;
    std::string refuseFile_;   // guarded by mutex_
    int restartDelayMs_ = 0;   // guarded by mutex_
    int fileSaveDelayMs_ = 0;  // guarded by mutex_
};

}  // namespace tvksim

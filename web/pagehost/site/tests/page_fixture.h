// What the page tests share: the configuration record in the test's own IPC
// namespace, and the site on the engine with the in-memory port.
#pragma once

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cfg_record.h"
#include "fake_port.h"
#include "ph_site.h"
#include "site.h"

namespace pagetest {

// The shared configuration record, made zeroed with no profile selected.
struct Record {
    int shmid = -1, semid = -1;
    PhoneConfig* rec = nullptr;
    void create() {
        shmid = shmget(ftok("/tmp", 'y'), sizeof(PhoneConfig), IPC_CREAT | 0666);
        ASSERT_GE(shmid, 0);
        semid = semget(ftok("/tmp", 'x'), 16, IPC_CREAT | 0666);
        ASSERT_GE(semid, 0);
        for (int i = 0; i < 16; ++i)
            ASSERT_EQ(semctl(semid, i, SETVAL, 1), 0);
        rec = static_cast<PhoneConfig*>(shmat(shmid, nullptr, 0));
        ASSERT_NE(rec, reinterpret_cast<PhoneConfig*>(-1));
        std::memset(rec, 0, sizeof *rec);
        rec->selectedProfile = -1;
    }
    void remove() {
        if (rec)
            shmdt(rec);
        if (shmid >= 0)
            shmctl(shmid, IPC_RMID, nullptr);
        if (semid >= 0)
            semctl(semid, 0, IPC_RMID);
        *this = Record{};
    }
};

// The site's objects on an engine with one port (80) and one user.
struct Engine {
    RpHandle h = nullptr;
    std::string user = "admin", password = "secret";
    void start(const PhSite* s) {
        fake::reset();
        RpConfig cfg{};
        h = RpInitEngine(&cfg);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(RpAddObjects(h, s->objects, s->count), 0);
        ASSERT_EQ(RpAddPort(h, 80, 0), 0);
        ASSERT_EQ(RpAddUser(h, user.c_str(), password.c_str(), 1, 0, 0), 0);
        ASSERT_EQ(RpStartEngine(h), 0);
        ASSERT_EQ(RpFirstPass(h), 0);
        fake::run(h);
    }
    void stop() {
        if (h)
            RpStopEngine(h);
        h = nullptr;
    }
    // The last response to the bytes sent on a session of their own.
    site::Response one(const std::string& bytes) {
        const int s = fake::connect();
        fake::run(h);
        fake::feed(s, bytes);
        fake::run(h);
        auto rs = site::parseResponses(fake::session(s).fromServer);
        return rs.empty() ? site::Response() : rs.back();
    }
    // A GET with the user's password, or without any.
    site::Response get(const std::string& url, bool authorised = true) {
        const std::string auth =
            authorised ? "Authorization: " + site::basic(user, password) + "\r\n" : "";
        return one("GET " + url + " HTTP/1.1\r\nHost: h\r\n" + auth + "Connection: close\r\n\r\n");
    }
};

}  // namespace pagetest

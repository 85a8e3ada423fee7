// Sends COUNT mails of SIZE body bytes through one session of the alert manager's SMTP client to
// 127.0.0.1:PORT and prints the mails per second. bench/alerts.sh runs it against smtp-sink.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "notification/Message.hpp"
#include "notification/SMTP.hpp"

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s PORT COUNT SIZE\n", argv[0]);
        return 2;
    }
    int port = atoi(argv[1]), count = atoi(argv[2]), size = atoi(argv[3]);
    corvan::SMTP smtp({corvan::SMTP::MailServer("127.0.0.1", port, "", "", false, true)});
    std::string body;
    while ((int)body.size() < size)
        body += "Service sshd on web1.example: process is not running\n";
    body.resize(size);
    corvan::Message message(0);
    message.setFromAddress("alerts@monitor.example");
    message.setFromName("Corvan");
    message.setSubject("web1.example: sshd Does not exist");
    message.setBody(body.c_str());
    message.addRecipient("ops@example.org");
    auto start = std::chrono::steady_clock::now();
    smtp.open();
    int sent = 0;
    for (int i = 0; i < count; i++)
        sent += smtp.send(message) ? 1 : 0;
    smtp.close();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("%d %.3f %.0f\n", sent, seconds, sent / seconds);
    return sent == count ? 0 : 1;
}

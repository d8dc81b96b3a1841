// Start-up, the network table, role selection and the trusted hosts.
#include "kairon.h"

int tspsock = -1;
int icmpsock = -1;
int mastercapable;
int debugmode;
int resigned;
long replydelay;
long delay2;
in_port_t tspport;

net_entry *nettable;
net_entry *upnet;
int rolemask;
int nets, masters, slaves, ignored;
const char *trustgroup;

void restartrole(int code) { throw role_restart{code}; }

int kaironmain(int argc, char **argv) { (void)argc; (void)argv; return 1; /* TODO(core) */ }

void netstatus() {}
void takenet(net_entry *n) { (void)n; }
void choosenet(net_entry *preferred) { (void)preferred; }
void retrynets() {}
void seekmaster(net_entry *n) { (void)n; }
int suppress(const sockaddr_in *addr, const char *name, net_entry *n) { (void)addr; (void)name; (void)n; return 0; }
net_entry *netof(in_addr_t addr) { (void)addr; return nullptr; }

void addtrusted(const char *name, int permanent) { (void)name; (void)permanent; }
int istrusted(const char *name, const sockaddr_in *from) { (void)name; (void)from; return 1; }
void prunetrusted(int force) { (void)force; }

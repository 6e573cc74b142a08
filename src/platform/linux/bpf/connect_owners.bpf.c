// Records who opened each local TCP connection and who sent each UDP datagram, in the process's own
// context, so that a connection that is gone before the socket tables are next read keeps its owner;
// and tells, in order, every local port that a socket takes or gives back, before the socket's first
// packet can be seen, so that the user side knows which ports are held without reading the tables.
// Compiled once against the running kernel's types (CO-RE); the user side reads `owners` and
// `port_events`.

#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "connect_owners_record.h"

char LICENSE[] SEC("license") = "GPL";

#define AF_INET 2
#define AF_INET6 10
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17

// Only sockets of this network namespace (its inode number) are recorded, set by the loader: the
// program sees every namespace of the machine, the agent watches one. 0: all of them.
const volatile __u32 netns_inum = 0;
// The same namespace as the socket programs of the cgroup hooks see it (they cannot read the
// socket's namespace, only its cookie). 0: all of them.
const volatile __u64 netns_cookie = 0;

// Port events the ring had no room for: the user side then trusts only the tables until it has
// read them again.
__u64 lost_port_events = 0;

// A UDP socket that sends on and on keeps its record fresh at this pace, not on every datagram.
#define SEND_REFRESH_NS 1000000000ULL

struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, CVT_OWNER_RECORDS);
    __type(key, struct cvt_owner_key);
    __type(value, struct cvt_owner_value);
} owners SEC(".maps");

// Who connected, kept from the change to SYN_SENT (local port still 0) to the socket's next change
// of state, when its ports are read.
struct pending_connect {
    __u64 start_ns;
    __u32 pid;
    char comm[CVT_COMM_LEN];
    char exe_name[CVT_EXE_NAME_LEN];
};

struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, CVT_PENDING_CONNECTS);
    __type(key, __u64);
    __type(value, struct pending_connect);
} pending SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, CVT_PORT_EVENT_RING);
} port_events SEC(".maps");

// UDP sockets whose port has been told, by socket, so that a socket sending on and on tells it
// once; a socket's release removes it.
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, CVT_UDP_SOCKETS);
    __type(key, __u64);
    __type(value, __u8);
} udp_told SEC(".maps");

static __always_inline void tell(__u8 kind, __u8 protocol, __u16 port, __u64 socket, __u32 pid) {
    struct cvt_port_event* e = bpf_ringbuf_reserve(&port_events, sizeof *e, 0);
    if (!e) {
        __sync_fetch_and_add(&lost_port_events, 1);
        return;
    }
    e->at_ns = bpf_ktime_get_ns();
    e->socket = socket;
    e->pid = pid;
    e->kind = kind;
    e->protocol = protocol;
    e->local_port = port;
    bpf_ringbuf_submit(e, 0);
}

// Filled with the calling process (the thread group, not the thread: threads carry names of their own).
// The executable's name is the one the process has now, after any exec: what names it elsewhere.
static __always_inline void who(__u32* pid, __u64* start_ns, char* comm, char* exe_name) {
    struct task_struct* task = bpf_get_current_task_btf();
    struct task_struct* leader = task->group_leader;
    *pid = bpf_get_current_pid_tgid() >> 32;
    *start_ns = BPF_CORE_READ(leader, start_boottime);
    bpf_core_read_str(comm, CVT_COMM_LEN, &leader->comm);
    const unsigned char* name = BPF_CORE_READ(task, mm, exe_file, f_path.dentry, d_name.name);
    if (name) bpf_probe_read_kernel_str(exe_name, CVT_EXE_NAME_LEN, name);
}

static __always_inline bool watched(const struct sock* sk) {
    return netns_inum == 0 || BPF_CORE_READ(sk, __sk_common.skc_net.net, ns.inum) == netns_inum;
}

// The socket's addresses and ports into the key and value; false when it has no local port yet or
// is of another family.
static __always_inline bool endpoints(const struct sock* sk, struct cvt_owner_key* key, struct cvt_owner_value* value) {
    const struct sock_common* c = &sk->__sk_common;
    __u16 family = BPF_CORE_READ(c, skc_family);
    __u16 local_port = BPF_CORE_READ(c, skc_num);
    // A socket that closes (a refused connect) has given its port back before the change to CLOSE
    // is traced; the port it sent from is still there.
    if (local_port == 0) local_port = bpf_ntohs(BPF_CORE_READ((const struct inet_sock*)sk, inet_sport));
    if (local_port == 0) return false;
    key->local_port = local_port;
    key->remote_port = bpf_ntohs(BPF_CORE_READ(c, skc_dport));
    key->family = family;
    if (family == AF_INET) {
        __u32 remote = BPF_CORE_READ(c, skc_daddr);
        __u32 local = BPF_CORE_READ(c, skc_rcv_saddr);
        __builtin_memcpy(key->remote_addr, &remote, 4);
        __builtin_memcpy(value->local_addr, &local, 4);
        return true;
    }
    if (family == AF_INET6) {
        BPF_CORE_READ_INTO(&key->remote_addr, c, skc_v6_daddr.in6_u.u6_addr8);
        BPF_CORE_READ_INTO(&value->local_addr, c, skc_v6_rcv_saddr.in6_u.u6_addr8);
        return true;
    }
    return false;
}

static __always_inline void record(struct cvt_owner_key* key, struct cvt_owner_value* value) {
    value->at_ns = bpf_ktime_get_ns();
    bpf_map_update_elem(&owners, key, value, BPF_ANY);
}

// A connect whose local port is now chosen: recorded, and told, once.
static __always_inline void connected(const struct sock* sk, struct pending_connect* p, __u64 id) {
    struct cvt_owner_key key = {.protocol = IPPROTO_TCP};
    struct cvt_owner_value value = {.kind = CVT_EVENT_CONNECT};
    if (endpoints(sk, &key, &value)) {
        value.pid = p->pid;
        value.start_ns = p->start_ns;
        __builtin_memcpy(value.comm, p->comm, CVT_COMM_LEN);
        __builtin_memcpy(value.exe_name, p->exe_name, CVT_EXE_NAME_LEN);
        record(&key, &value);
        tell(CVT_PORT_OPEN, IPPROTO_TCP, key.local_port, id, p->pid);
    }
    bpf_map_delete_elem(&pending, &id);
}

SEC("tp_btf/inet_sock_set_state")
int BPF_PROG(on_tcp_state, const struct sock* sk, const int oldstate, const int newstate) {
    if (BPF_CORE_READ(sk, sk_protocol) != IPPROTO_TCP) return 0;
    __u64 id = (__u64)sk;
    if ((newstate == TCP_SYN_SENT || newstate == TCP_LISTEN) && !watched(sk)) return 0;
    if (newstate == TCP_SYN_SENT) {
        struct pending_connect p = {};
        who(&p.pid, &p.start_ns, p.comm, p.exe_name);
        struct cvt_owner_key key = {.protocol = IPPROTO_TCP};
        struct cvt_owner_value value = {.kind = CVT_EVENT_CONNECT};
        // A socket bound before it connected has its port already.
        if (endpoints(sk, &key, &value)) {
            value.pid = p.pid;
            value.start_ns = p.start_ns;
            __builtin_memcpy(value.comm, p.comm, CVT_COMM_LEN);
            __builtin_memcpy(value.exe_name, p.exe_name, CVT_EXE_NAME_LEN);
            record(&key, &value);
            tell(CVT_PORT_OPEN, IPPROTO_TCP, key.local_port, id, p.pid);
            return 0;
        }
        // Its port is chosen after this and before its SYN is queued, where `on_queue` tells it.
        bpf_map_update_elem(&pending, &id, &p, BPF_ANY);
        return 0;
    }
    if (newstate == TCP_LISTEN) {
        struct cvt_owner_key key = {.protocol = IPPROTO_TCP};
        struct cvt_owner_value value = {.kind = CVT_EVENT_LISTEN};
        who(&value.pid, &value.start_ns, value.comm, value.exe_name);
        // A listen on a socket never bound takes its port just after this, where nothing is traced.
        if (BPF_CORE_READ(sk, __sk_common.skc_num) == 0 || !endpoints(sk, &key, &value)) {
            tell(CVT_PORT_UNSURE, IPPROTO_TCP, 0, id, value.pid);
            return 0;
        }
        key.remote_port = 0;
        __builtin_memset(key.remote_addr, 0, sizeof key.remote_addr);
        record(&key, &value);
        tell(CVT_PORT_OPEN, IPPROTO_TCP, key.local_port, id, value.pid);
        return 0;
    }
    if (oldstate == TCP_SYN_SENT) {
        struct pending_connect* p = bpf_map_lookup_elem(&pending, &id);
        if (p) connected(sk, p, id);
    }
    // Only sockets told before are of interest; the user side ignores the others.
    if (newstate == TCP_CLOSE && watched(sk)) tell(CVT_PORT_CLOSE, IPPROTO_TCP, 0, id, 0);
    return 0;
}

// Every packet queued to a device, before any capture socket can see it: the first SYN of a connect
// (its port was chosen after the change to SYN_SENT) and the first datagram of a UDP socket that
// was never bound.
SEC("tp_btf/net_dev_queue")
int BPF_PROG(on_queue, struct sk_buff* skb) {
    struct sock* sk = skb->sk;
    if (!sk) return 0;
    const __u8 state = BPF_CORE_READ(sk, __sk_common.skc_state);
    if (state == TCP_SYN_SENT) {
        __u64 id = (__u64)sk;
        struct pending_connect* p = bpf_map_lookup_elem(&pending, &id);
        if (p && BPF_CORE_READ(sk, sk_protocol) == IPPROTO_TCP) connected(sk, p, id);
        return 0;
    }
    // Request and time-wait sockets carry other states; only full sockets read further.
    if (state != TCP_CLOSE && state != TCP_ESTABLISHED) return 0;
    if (BPF_CORE_READ(sk, sk_protocol) != IPPROTO_UDP) return 0;
    const __u16 family = BPF_CORE_READ(sk, __sk_common.skc_family);
    if ((family != AF_INET && family != AF_INET6) || !watched(sk)) return 0;
    __u64 id = (__u64)sk;
    if (bpf_map_lookup_elem(&udp_told, &id)) return 0;
    __u8 one = 1;
    bpf_map_update_elem(&udp_told, &id, &one, BPF_ANY);
    tell(CVT_PORT_OPEN, IPPROTO_UDP, BPF_CORE_READ(sk, __sk_common.skc_num), id, bpf_get_current_pid_tgid() >> 32);
    return 0;
}

SEC("tp_btf/sock_send_length")
int BPF_PROG(on_send, struct sock* sk, int ret, int flags) {
    if (ret < 0 || BPF_CORE_READ(sk, sk_protocol) != IPPROTO_UDP || !watched(sk)) return 0;
    struct cvt_owner_key key = {.protocol = IPPROTO_UDP};
    struct cvt_owner_value value = {.kind = CVT_EVENT_SEND};
    if (!endpoints(sk, &key, &value)) return 0;
    who(&value.pid, &value.start_ns, value.comm, value.exe_name);
    struct cvt_owner_value* known = bpf_map_lookup_elem(&owners, &key);
    if (known && known->pid == value.pid && known->start_ns == value.start_ns &&
        bpf_ktime_get_ns() - known->at_ns < SEND_REFRESH_NS)
        return 0;
    record(&key, &value);
    return 0;
}

// The socket hooks of the cgroup tree: the only places where a UDP socket's bind and release are
// seen. They run in the binding or closing process and only watch; every bind and release goes on.
// Their context is the socket itself, so its address is the same value the tracepoints tell.
static __always_inline bool watched_here(struct bpf_sock* ctx) {
    return netns_cookie == 0 || bpf_get_netns_cookie(ctx) == netns_cookie;
}

// Each hook may read only its own family's address.
static __always_inline int bound(struct bpf_sock* ctx, const bool v6) {
    if (ctx->protocol != IPPROTO_UDP || ctx->src_port == 0 || !watched_here(ctx)) return 1;
    __u64 id = (__u64)ctx;
    __u8 one = 1;
    bpf_map_update_elem(&udp_told, &id, &one, BPF_ANY);
    // Recorded too, so that a receiver gone before the tables are read keeps its owner. The thread
    // that binds may carry a name of its own (a resolver's worker): the process is named as anywhere.
    struct cvt_owner_key key = {.protocol = IPPROTO_UDP, .local_port = (__u16)ctx->src_port};
    struct cvt_owner_value value = {.kind = CVT_EVENT_BIND};
    who(&value.pid, &value.start_ns, value.comm, value.exe_name);
    tell(CVT_PORT_OPEN, IPPROTO_UDP, ctx->src_port, id, value.pid);
    if (!v6) {
        key.family = AF_INET;
        __u32 local = ctx->src_ip4;
        __builtin_memcpy(value.local_addr, &local, 4);
    } else {
        key.family = AF_INET6;
        __u32 local[4] = {ctx->src_ip6[0], ctx->src_ip6[1], ctx->src_ip6[2], ctx->src_ip6[3]};
        __builtin_memcpy(value.local_addr, local, 16);
    }
    record(&key, &value);
    return 1;
}

SEC("cgroup/post_bind4")
int on_bind4(struct bpf_sock* ctx) { return bound(ctx, false); }

SEC("cgroup/post_bind6")
int on_bind6(struct bpf_sock* ctx) { return bound(ctx, true); }

SEC("cgroup/sock_release")
int on_release(struct bpf_sock* ctx) {
    if (ctx->protocol != IPPROTO_UDP || !watched_here(ctx)) return 1;
    __u64 id = (__u64)ctx;
    // Only a socket whose port was told has a close to tell.
    if (!bpf_map_lookup_elem(&udp_told, &id)) return 1;
    bpf_map_delete_elem(&udp_told, &id);
    tell(CVT_PORT_CLOSE, IPPROTO_UDP, 0, id, 0);
    return 1;
}

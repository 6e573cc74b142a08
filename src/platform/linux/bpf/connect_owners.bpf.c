// Records who opened each local TCP connection and who sent each UDP datagram, in the process's own
// context, so that a connection that is gone before the socket tables are next read keeps its owner.
// Compiled once against the running kernel's types (CO-RE); the user side reads `owners`.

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

// Filled with the calling process (the thread group, not the thread: threads carry names of their own).
// The executable's name is the one the process has now, after any exec: what names it elsewhere.
static __always_inline void who(__u32 *pid, __u64 *start_ns, char *comm, char *exe_name) {
    struct task_struct *task = bpf_get_current_task_btf();
    struct task_struct *leader = task->group_leader;
    *pid = bpf_get_current_pid_tgid() >> 32;
    *start_ns = BPF_CORE_READ(leader, start_boottime);
    bpf_core_read_str(comm, CVT_COMM_LEN, &leader->comm);
    const unsigned char *name = BPF_CORE_READ(task, mm, exe_file, f_path.dentry, d_name.name);
    if (name) bpf_probe_read_kernel_str(exe_name, CVT_EXE_NAME_LEN, name);
}

static __always_inline bool watched(const struct sock *sk) {
    return netns_inum == 0 || BPF_CORE_READ(sk, __sk_common.skc_net.net, ns.inum) == netns_inum;
}

// The socket's addresses and ports into the key and value; false when it has no local port yet or
// is of another family.
static __always_inline bool endpoints(const struct sock *sk, struct cvt_owner_key *key, struct cvt_owner_value *value) {
    const struct sock_common *c = &sk->__sk_common;
    __u16 family = BPF_CORE_READ(c, skc_family);
    __u16 local_port = BPF_CORE_READ(c, skc_num);
    // A socket that closes (a refused connect) has given its port back before the change to CLOSE
    // is traced; the port it sent from is still there.
    if (local_port == 0) local_port = bpf_ntohs(BPF_CORE_READ((const struct inet_sock *)sk, inet_sport));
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

static __always_inline void record(struct cvt_owner_key *key, struct cvt_owner_value *value) {
    value->at_ns = bpf_ktime_get_ns();
    bpf_map_update_elem(&owners, key, value, BPF_ANY);
}

SEC("tp_btf/inet_sock_set_state")
int BPF_PROG(on_tcp_state, const struct sock *sk, const int oldstate, const int newstate) {
    if (BPF_CORE_READ(sk, sk_protocol) != IPPROTO_TCP) return 0;
    __u64 id = (__u64)sk;
    if (newstate == TCP_SYN_SENT && !watched(sk)) return 0;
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
            return 0;
        }
        bpf_map_update_elem(&pending, &id, &p, BPF_ANY);
        return 0;
    }
    if (oldstate != TCP_SYN_SENT) return 0;
    struct pending_connect *p = bpf_map_lookup_elem(&pending, &id);
    if (!p) return 0;
    struct cvt_owner_key key = {.protocol = IPPROTO_TCP};
    struct cvt_owner_value value = {.kind = CVT_EVENT_CONNECT};
    if (endpoints(sk, &key, &value)) {
        value.pid = p->pid;
        value.start_ns = p->start_ns;
        __builtin_memcpy(value.comm, p->comm, CVT_COMM_LEN);
        __builtin_memcpy(value.exe_name, p->exe_name, CVT_EXE_NAME_LEN);
        record(&key, &value);
    }
    bpf_map_delete_elem(&pending, &id);
    return 0;
}

SEC("tp_btf/sock_send_length")
int BPF_PROG(on_send, struct sock *sk, int ret, int flags) {
    if (ret < 0 || BPF_CORE_READ(sk, sk_protocol) != IPPROTO_UDP || !watched(sk)) return 0;
    struct cvt_owner_key key = {.protocol = IPPROTO_UDP};
    struct cvt_owner_value value = {.kind = CVT_EVENT_SEND};
    if (!endpoints(sk, &key, &value)) return 0;
    who(&value.pid, &value.start_ns, value.comm, value.exe_name);
    struct cvt_owner_value *known = bpf_map_lookup_elem(&owners, &key);
    if (known && known->pid == value.pid && known->start_ns == value.start_ns &&
        bpf_ktime_get_ns() - known->at_ns < SEND_REFRESH_NS)
        return 0;
    record(&key, &value);
    return 0;
}

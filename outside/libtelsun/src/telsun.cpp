// Stand-in for the outside libtelsun: irline links it and needs it at load time,
// but calls nothing in it.
extern "C" int tarvio_telsun_present() { return 1; }

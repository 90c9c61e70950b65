/*
 * libOrvaleMediaRemoteHelper: the one exported entry point.
 *
 * A host process loads the library and calls orvale_mr_run() on its main
 * thread; from then on the process is the now-playing bridge: JSON lines on
 * standard output, command lines on standard input. See
 * docs/mediaremote-bridge.md.
 */
#ifndef ORVALE_MEDIAREMOTE_ORVALEMEDIAREMOTEHELPER_H_
#define ORVALE_MEDIAREMOTE_ORVALEMEDIAREMOTEHELPER_H_

/* The library is built with hidden visibility; this marks the exports. */
#if defined(ORVALE_MR_BUILDING_LIBRARY)
#define ORVALE_MR_EXPORT __attribute__((visibility("default")))
#else
#define ORVALE_MR_EXPORT
#endif

/* Nothing is thrown across this boundary. */
#if defined(__cplusplus)
#define ORVALE_MR_NOEXCEPT noexcept
#else
#define ORVALE_MR_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Runs the bridge. Does not return while the main loop runs: the process ends
 * inside it, with status 0 when standard input ends, 2 when the MediaRemote
 * framework cannot be opened, 3 when a required function is missing, 4 when
 * anything else keeps it from starting. Returns normally only if the main
 * loop is stopped.
 * REQUIRES: called once, on the host's main thread. */
ORVALE_MR_EXPORT void orvale_mr_run(void) ORVALE_MR_NOEXCEPT;

/* The type of orvale_mr_run, for hosts that look it up with dlsym. */
typedef void (*orvale_mr_run_function)(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ORVALE_MEDIAREMOTE_ORVALEMEDIAREMOTEHELPER_H_ */

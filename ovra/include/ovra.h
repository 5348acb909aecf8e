/**
 * @file
 * ovra.h - the camera's NPU inference engine.
 *
 * Declares the image descriptor and the normalised box shared by every vision task, and the
 * engine: its context and entry points, the task ring with its task codes and flags, the
 * model registry with its description records, and the NPU network layer with its buffers.
 *
 * Start here. An application process uses the engine in this order:
 *
 *  1. msg_box_init(id) (<kiro.h>): the process's message box, through which the engine's
 *     diagnostics leave the process (see below);
 *  2. ovra_ctx_init(task_flags), with the OVRA_TASK_FLAG_* bits of the tasks it will run:
 *     starts the worker thread, which checks every present model file and creates the NPU
 *     device. It returns 0 also when the worker gave up (a model file that fails its
 *     checks): the engine then refuses every task;
 *  3. load tasks: ovra_proc_task(OVRA_TASK_LOAD, &net) with an ovra_net_param naming each
 *     network the vision tasks need (OVRA_NET_*);
 *  4. vision tasks: ovra_proc_task with OVRA_TASK_OD, OVRA_TASK_FLM or OVRA_TASK_FR and the
 *     task's record (ovra_od_param, ovra_flm_param, ovra_fr_param); the features of face
 *     recognition tasks are compared with ovra_cmp_face_feature;
 *  5. unload tasks: ovra_proc_task(OVRA_TASK_UNLOAD, &net) marks a network, which is
 *     released when another network is loaded or at stop;
 *  6. ovra_ctx_deinit(): tasks still queued return -1, every model is unloaded and the
 *     worker has ended when it returns.
 *
 * Whose calls these are. The declarations come in three groups, each under a heading:
 *  - what an application calls: the entry points, the task codes and flags, the network
 *    ids, the records an application fills, the images, boxes and NPU memory those records
 *    hold, and the feature comparisons;
 *  - the image helpers, which an application may use on its own pictures;
 *  - the engine's own: the task types' check, run (proc), init and deinit functions, the
 *    task ring, the head pose model, the model registry (network_*) and the NPU layer
 *    (hw_network_*). The worker calls them through the task types; they are exported for
 *    the engine's tests and for special callers, and their heading says when a caller
 *    outside the worker may use them. Their comments say what each task checks, does and
 *    returns.
 *
 * Threads: any thread may submit tasks, one at a time per thread: ovra_proc_task blocks
 * until the worker has run the task, and returns -1 at once when three tasks are already
 * outstanding. A task's record, frames and output arrays are the caller's and in use until
 * the call returns. Every task and every NPU call runs on the one worker, one after another.
 *
 * Diagnostics: the engine writes every message through the bus's log call, msg_debug
 * (<kiro.h>), and never prints. To see them, open the message box and run the log
 * collector, `kiro logd`; or start the process with OVRA_LOG_STDERR=1, which also writes
 * every record on standard error, with or without a box. Only records of level 2 pass
 * until msg_set_debug_level(0) lets the others through; the checks that refuse a task's
 * record log at level 0.
 *
 * Settings: the model directory is "/overlay/plugins", or the environment variable
 * OVRA_PLUGIN_DIR. Host builds also install ovra_host_npu.h, the host NPU emulator's test
 * interface.
 *
 * Examples: examples/ovra/detect.c starts the engine, loads the detector, runs one
 * detection on a picture and stops; examples/bus/bus_example.c shows the message box. Each
 * builds against an install with `pkg-config --cflags --libs ovra` (or kiro and talo).
 */
#ifndef OVRA_H
#define OVRA_H

#include <pthread.h>
#include <stdint.h>

#include <ovra/export.h>
#include <ovra/version.h>

OVRA_BEGIN_DECLS

/**
 * @defgroup ovra_app libovra: what an application calls
 *
 * The engine's entry points, the task codes and flags, the network ids and their model
 * files, the images, boxes and NPU memory that the tasks' records hold, the records an
 * application fills for each task, and the comparison of feature vectors. An application
 * needs nothing else to run the engine.
 * @{
 */

/**
 * @defgroup ovra_entry Engine context and entry points
 *
 * Starting and stopping the engine, running a task on its worker, and the engine's
 * process-wide context.
 * @{
 */

#define OVRA_THREAD_STOPPED 0  /**< no worker, or it has ended (also after a failed start) */
#define OVRA_THREAD_STARTING 1 /**< the worker is setting up */
#define OVRA_THREAD_RUNNING 2  /**< the worker accepts and runs tasks */
#define OVRA_THREAD_EXITING 3  /**< the worker is tearing the ring and the registry down */

/** The engine, one per process. Its mutex and condition variable are statically
 * initialised; read state and exit only with atomic loads (the worker reads exit and writes
 * state without the mutex).
 * Applications use the functions below, not the fields. */
typedef struct ovra_ctx {
    pthread_t thread;      /**< the worker, named "ovra_thread" */
    pthread_mutex_t mutex; /**< guards changes of exit and inited, task_flags and submissions */
    pthread_cond_t cond;   /**< not waited on: the worker sleeps on a word of its own */
    int32_t task_flags;    /**< the flags of ovra_ctx_init */
    uint8_t exit;          /**< 1 asks the worker to stop */
    uint8_t state;         /**< OVRA_THREAD_* */
    uint8_t inited;        /**< 1 from ovra_ctx_init to ovra_ctx_deinit */
} ovra_ctx;

OVRA_API extern ovra_ctx g_ovra_ctx;

/**
 * Starts the engine: creates the worker, which starts the registry and the NPU layer (a
 * present model file that fails its checks stops it here) and prepares the ring and the
 * task types of task_flags, and waits until it is running or has given up. Returns 0 when
 * the engine was started or already was, -1 when the worker cannot be created. A worker that
 * gave up leaves an engine that refuses every task until ovra_ctx_deinit.
 */
OVRA_API int32_t ovra_ctx_init(int32_t task_flags);

/** Stops the engine: the running task finishes, queued tasks return -1, every model is
 * unloaded and the worker has ended when it returns. Returns 0, also on a stopped engine and
 * while another thread's ovra_ctx_deinit is already stopping it (that call does the work). */
OVRA_API int32_t ovra_ctx_deinit(void);

/**
 * Runs a task on the engine's worker and blocks until it has run: returns the task's own
 * result (0 for success, negative for failure), or -1 for a type above 10 or a null param,
 * a type the ring refuses or a record its check rejects, an engine that is not running, a
 * full ring (three tasks outstanding; the call does not block then), or a task still queued
 * when the engine stops. A task that gets -1 without running although its check accepted
 * the record has the record's result counts set to 0 (num and thumb_num of ovra_od_param,
 * face_num of ovra_flm_param, face_num and face_mask of ovra_fr_param); a record the check
 * rejects is left as it was. param belongs to the caller and is in use until the call
 * returns.
 */
OVRA_API int32_t ovra_proc_task(uint32_t type, void *param);

/** @} */

/**
 * @defgroup ovra_codes Task codes and flags
 *
 * The type argument of ovra_proc_task, the task_flags word of ovra_ctx_init, and the
 * record of the load and unload tasks.
 * @{
 */

/**
 * @name Task codes
 *
 * Codes 3 and 6 to 10 name no task type; the ring refuses them, as it refuses codes whose
 * task type this build does not carry.
 * @{
 */

#define OVRA_TASK_LOAD 0u   /**< ovra_net_param: load a network */
#define OVRA_TASK_UNLOAD 1u /**< ovra_net_param: mark a network for unloading */
#define OVRA_TASK_OD 2u     /**< object detection */
#define OVRA_TASK_FLM 4u    /**< face landmarks and alignment */
#define OVRA_TASK_FR 5u     /**< face recognition */

/** @} */

/**
 * @name Task type flags
 *
 * Bits of the task_flags word of ovra_ctx_init: which task types prepare their state at
 * start. A type whose bit is clear is still accepted and prepares its state on first use.
 * @{
 */

#define OVRA_TASK_FLAG_LOAD 0x01u   /**< prepares the load and unload tasks */
#define OVRA_TASK_FLAG_UNLOAD 0x02u /**< likewise */
#define OVRA_TASK_FLAG_OD 0x04u     /**< object detection */
#define OVRA_TASK_FLAG_FLM 0x10u    /**< face landmarks, and object detection */
#define OVRA_TASK_FLAG_FR 0x20u     /**< face recognition, and object detection */
/** @} */

/** The record of the load and unload tasks. */
typedef struct ovra_net_param {
    uint32_t net_id; /**< network id 0 to 18 */
    uint16_t width;  /**< load, out: input width of the loaded model */
    uint16_t height; /**< load, out: input height of the loaded model */
} ovra_net_param;

/** @} */

/**
 * @defgroup ovra_networks Networks, model files and check files
 *
 * Network ids run from 0 to 18; the ids named here have a model file under the model
 * directory ("/overlay/plugins", or the environment variable OVRA_PLUGIN_DIR when it is set
 * and not empty). A model file M may be used only while M + "_check" holds a nonzero decimal
 * integer (after any whitespace); its description M + ".dsc" is optional and, when present,
 * needs a nonzero M + ".dsc_check". Every check file is read afresh at every load. Every
 * file of the model directory is opened without blocking and read only when it is a regular
 * file: a FIFO, device or directory in the place of one counts as a file that cannot be read.
 * @{
 */

#define OVRA_NET_MOT 0u               /**< "mot.tflite_sgsimg.img", detector */
#define OVRA_NET_OBJ_DETECTION 4u     /**< "obj_detection.tflite_sgsimg.img", detector */
#define OVRA_NET_FCLS 7u              /**< "fcls.tflite_sgsimg.img", face or back of head */
#define OVRA_NET_FACE_LANDMARK 8u     /**< "face_landmark.tflite_sgsimg.img", 98 landmarks */
#define OVRA_NET_FANGLE 9u            /**< "fangle.tflite_sgsimg.img", head angles */
#define OVRA_NET_FAS 10u              /**< "fas.tflite_sgsimg.img", anti-spoofing */
#define OVRA_NET_FACE_RECOGNITION 11u /**< "face_recognition.tflite_sgsimg.img", features */
#define OVRA_NET_NUM 19u              /**< ids run from 0 to OVRA_NET_NUM - 1 */

/** @} */

/**
 * @defgroup ovra_images Images and boxes
 *
 * The image view and the normalised box that the tasks' records and the image helpers take.
 * @{
 */

/**
 * An image view: 4 bytes per pixel in the order R, G, B, A. Pixel (x, y) starts at
 * data + y * stride + x * 4; stride is at least width * 4. The view never owns its pixels.
 */
typedef struct ovra_img {
    uint8_t *data;   /**< first byte of the top-left pixel */
    uint32_t stride; /**< bytes from one row to the next */
    uint32_t width;  /**< pixels per row */
    uint32_t height; /**< rows */
} ovra_img;

/** A box normalised to its image: 0 is the left (top) edge, 1 the right (bottom) edge. */
typedef struct ovra_bbox {
    float xmin;
    float ymin;
    float xmax;
    float ymax;
} ovra_bbox;

/** @} */

/**
 * @defgroup ovra_memory NPU memory and images in it
 *
 * Memory the NPU can reach, for the frames an application hands to the tasks (a frame with
 * a network's input geometry is read in place), and the cache flush between the CPU's
 * writing and the NPU's reading.
 * @{
 */

/** Memory the NPU can reach: an address in the process and a physical address (0 for
 * ordinary memory). For an output buffer, size is the capacity on entry to a forward pass
 * and the amount of data on return. */
typedef struct ovra_buffer {
    void *virt;    /**< address in the process */
    uint64_t phys; /**< physical address, 0 for ordinary memory */
    uint32_t size; /**< bytes */
} ovra_buffer;

/** An image of 4 bytes per pixel held in an ovra_buffer. stride, width and height are laid
 * out like an ovra_input_desc, so a frame whose geometry equals a network's input can be
 * handed to the NPU without a copy. */
typedef struct ovra_frame {
    ovra_buffer buf; /**< buf.virt is the first pixel, buf.size the bytes available */
    uint32_t stride; /**< bytes from one row to the next */
    uint32_t width;  /**< pixels per row */
    uint32_t height; /**< rows */
} ovra_frame;

/** The input geometry a loaded network wants: rows of stride bytes, 4 bytes per pixel. */
typedef struct ovra_input_desc {
    uint32_t stride; /**< bytes per input row: 4 * width rounded up to a multiple of 16 */
    uint32_t width;  /**< input pixels per row */
    uint32_t height; /**< input rows */
} ovra_input_desc;

/**
 * Allocates buf->size bytes (rounded up to whole 4096-byte pages) of physically contiguous
 * memory and maps it into the process, cached when cached is nonzero; sets buf->phys and
 * buf->virt and leaves buf->size as given. Returns 0, or -1 for a null buf, a size of 0 or
 * one that cannot be rounded up to a page in 32 bits, or when the memory cannot be
 * allocated or mapped (nothing stays allocated then). Any thread may use it.
 */
OVRA_API int32_t ovra_alloc_buffer(ovra_buffer *buf, int32_t cached);

/** Unmaps and frees a buffer of ovra_alloc_buffer; does nothing unless buf, virt, phys and
 * size are all nonzero. The record itself is left as it was. Any thread may use it. */
OVRA_API void ovra_free_buffer(ovra_buffer *buf);

/** Writes the CPU cache back over [addr, addr + len) and invalidates it, so the NPU reads
 * what the CPU wrote; call it between writing an input and the forward pass. Returns the
 * platform's result: 0, or nonzero when the range is not mapped NPU memory. */
OVRA_API int32_t ovra_flush_cache(void *addr, uint32_t len);

/** @} */

/**
 * @defgroup ovra_od Object detection task (OVRA_TASK_OD)
 *
 * Runs a detector on one camera frame and returns its detections in the model's order (by
 * falling score), down to the caller's score threshold, with boxes normalised to the frame
 * and one of the engine's class ids 0 to 5. Detections of class 2 (faces) can also be cut
 * out as thumbnails into a caller's area. The detectors are networks 0 and 4; they end in
 * their own detection stage, so nothing here decodes anchors or suppresses overlaps.
 *
 * Class mapping: a detection's class value is the model's class index + 1. When the
 * detector's description has a class map, the first pair whose label equals the value gives
 * the class. Without one, a built-in table per network id applies: ids 0, 2 and 4 map 2 to
 * class 0 and 1 to class 2; id 1 maps 1 to class 0; id 3 maps 1 to class 1 and 2 to class 3;
 * id 5 maps 15 to class 0, 6 and 7 to class 1, 21 to class 2 and 22 to class 3. A value
 * that maps to no class drops the detection, and on a network id above 5 without a class
 * map every detection is dropped.
 *
 * What a record must hold is written at task_od_check(), what the task does and returns at
 * task_od_proc(), among the engine's own.
 * @{
 */

/** One detection. */
typedef struct ovra_od_result {
    /** @{ */
    /** box corners as fractions of the frame's width and height, each clamped to [0, 1] on
     * its own (a value that is not a number becomes 0): the box is otherwise the model's, so
     * an inverted box stays inverted */
    float xmin;
    float ymin;
    float xmax;
    float ymax;
    /** @} */
    float score; /**< the model's score */
#ifdef __cplusplus
    int32_t class_id; /**< C++ spelling of the field named class in C (a keyword in C++) */
#else
    int32_t class; /**< engine class id 0 to 5 */
#endif
    int32_t reserved; /**< not written */
} ovra_od_result;

/** The record of an object detection task; the caller's for the whole task. */
typedef struct ovra_od_param {
    uint32_t net_id;         /**< the detector's network id */
    float score_thresh;      /**< lowest score reported */
    ovra_od_result *results; /**< where the results go */
    /** In: capacity of results. Out: number of results, 0 after any failure before the
     * results are written (also when ovra_proc_task refuses an accepted record). */
    uint16_t num;
    ovra_frame frame; /**< the camera frame */
    /** Room for thumbnails of class 2, one after another: thumbnail i starts
     * i * thumb.stride * thumb.height bytes after thumb.buf.virt and has the geometry
     * thumb.stride, thumb.width, thumb.height. A null thumb.buf.virt switches them off. */
    ovra_frame thumb;
    uint16_t thumb_num; /**< in: most thumbnails wanted; out: number written, 0 as num */
} ovra_od_param;

/** @} */

/**
 * @defgroup ovra_flm Face landmark and alignment task (OVRA_TASK_FLM)
 *
 * For every face box the task crops the frame around the box (2.5 % of the box added on
 * each side) and runs three networks on the crop, all from one resize when their inputs
 * have the same geometry: the face class network (7) scores the front of a face against the
 * back of a head, the landmark network (8) places 98 landmarks, the face angle network (9)
 * gives yaw, pitch and roll. Five landmarks become the key points; the head pose estimated
 * from them is merged with the network's angles. With an aligned-image area, each face is
 * also warped by a similarity transform that brings its key points onto g_dst_flm_norm.
 * Faces that fail are dropped and the arrays compacted.
 *
 * What a record must hold is written at task_flm_check(), what the task does and returns at
 * task_flm_proc(), among the engine's own.
 * @{
 */

/** The five-point face template, normalised to the aligned image: x then y of the left eye,
 * right eye, nose tip, left and right mouth corner ("left" is the smaller x). In pixels of
 * a W x H image a point is (uint16_t)(W * x), (uint16_t)(H * y), truncated. */
OVRA_API extern const float g_dst_flm_norm[10];

/** One face's landmark result. */
typedef struct ovra_flm {
    float yaw;   /**< degrees: turn of the head about the vertical axis */
    float pitch; /**< degrees: nod about the horizontal axis, 0 for a frontal face */
    float roll;  /**< degrees: tilt in the image plane */
    /** The key points in frame pixels, x then y, in the template's order: left eye, right
     * eye, nose tip, left and right mouth corner. */
    uint16_t points[5][2];
    float back_score;  /**< the face class network's back-of-head score */
    float front_score; /**< its front-of-face score */
} ovra_flm;

/** The record of a face landmark task; the caller's for the whole task, read and written in
 * place. */
typedef struct ovra_flm_param {
    ovra_bbox *bbox; /**< in: face_num boxes normalised to the frame; out: the kept ones */
    ovra_flm *flm;   /**< out: one result per kept face, at the index of its box */
    /** In: number of boxes. Out: number of kept faces; 0 when the task fails (also when
     * ovra_proc_task refuses an accepted record). */
    uint16_t face_num;
    ovra_frame in_buf;   /**< the frame: buf.virt, buf.size, stride, width and height are read */
    ovra_frame copy_src; /**< copied at the end of the task: buf.virt and buf.size are read */
    ovra_frame copy_dst; /**< where to: buf.virt (null: no copy) */
    /** The aligned images, one per kept face in the order of the faces: face i's image
     * starts i * align_buf.stride * align_buf.height bytes after align_buf.buf.virt; its
     * rows are align_buf.width x 4 bytes apart. A null align_buf.buf.virt: no images. */
    ovra_frame align_buf;
} ovra_flm_param;

/** @} */

/**
 * @defgroup ovra_fr Face recognition task (OVRA_TASK_FR)
 *
 * Turns the faces of a camera frame into feature vectors of 512 floats of unit length, which
 * ovra_cmp_face_feature compares, and reports with each face its box, landmarks, pose and
 * quality scores, an anti-spoofing verdict and, on request, a picture of the face. Kind 0
 * finds the faces itself (object detection, then the face landmark task on up to five
 * faces), kind 1 takes faces the caller found with an earlier landmark task, kind 2 takes
 * the whole frame as one face. Every array of kinds 0 and 1 is compacted to the kept faces:
 * they occupy indices 0 to face_num - 1, and at most five faces are ever reported.
 *
 * What a record must hold is written at task_fr_check(), what the task does and returns at
 * task_fr_proc(), among the engine's own.
 * @{
 */

/** Scores of one recognised face, each 0 to 100 (100 best) unless stated. */
typedef struct ovra_fr_score {
    uint8_t pitch_score;
    uint8_t yaw_score;
    uint8_t roll_score;
    uint8_t angle_score;     /**< mean of pitch_score and yaw_score */
    uint8_t fas_flag;        /**< 1: the anti-spoofing check failed, no feature */
    uint8_t sharpness_score; /**< written by ovra_iqa from here ... */
    uint8_t pose_score;
    uint8_t brightness_score;
    uint8_t symmetry_score;
    uint8_t aspect_score;
    uint8_t quality_score; /**< ... to here */
    uint8_t reserved;
} ovra_fr_score;

#define OVRA_FR_ALL 0u    /**< detect, landmark and recognise the faces of in_buf */
#define OVRA_FR_NO_DET 1u /**< recognise the faces given in bbox and flm */
#define OVRA_FR_ONLY 2u   /**< one feature for the whole of in_buf */

/** The record of a face recognition task; the caller's for the whole task, read and written
 * in place. The arrays hold at least face_num entries each (the number given on entry). */
typedef struct ovra_fr_param {
    uint32_t type;    /**< OVRA_FR_ALL, OVRA_FR_NO_DET or OVRA_FR_ONLY */
    float det_thresh; /**< kind 0: the detector's score threshold */
    /** Kinds 0 and 1: the face boxes normalised to in_buf; kind 0 writes them, kind 1 reads
     * them; both leave the kept ones at indices 0 to face_num - 1. */
    ovra_bbox *bbox;
    /** Optional, used only together with out_flm: each kept face's box normalised to its
     * face picture. */
    ovra_bbox *out_bbox;
    ovra_flm *flm; /**< kinds 0 and 1: the landmark records, in in_buf pixels, as bbox */
    /** Optional, used only together with out_bbox: only points is written, each kept face's
     * key points in pixels of its face picture. */
    ovra_flm *out_flm;
    ovra_fr_score *scores; /**< kinds 0 and 1: the scores of each kept face */
    /** In: kind 0 the largest number of faces wanted, kind 1 the number of faces given (only
     * the first five are looked at). Out: the number of kept faces, 0 to 5; 0 when the task
     * fails before its faces are worked through (also when ovra_proc_task refuses an
     * accepted record). */
    uint16_t face_num;
    uint16_t face_mask;    /**< out: bit i set for every kept face i; 0 as face_num */
    uint8_t check_angle;   /**< nonzero: apply the angle, back-of-head and pose windows */
    uint8_t check_fas;     /**< nonzero: run the anti-spoofing check */
    uint8_t model_version; /**< out: "version" of the recognition model's description */
    ovra_frame in_buf;     /**< the frame */
    ovra_frame aux_buf;    /**< not read */
    /** Kinds 0 and 1: the face pictures, one per kept face in the order of the faces: face
     * i's picture starts i * face_buf.stride * face_buf.height bytes after face_buf.buf.virt
     * and has the geometry face_buf.stride, face_buf.width, face_buf.height; the area must
     * hold face_num of them (face_buf.buf.size is not read). A null face_buf.buf.virt: no
     * pictures. */
    ovra_frame face_buf;
    /** The feature vectors: kept face i's 512 floats at feature_buf.virt + 2048 * i (kind 2:
     * one vector at feature_buf.virt). A face without a feature leaves its slot as it was. */
    ovra_buffer feature_buf;
} ovra_fr_param;

/** @} */

/**
 * @defgroup ovra_compare Feature comparison
 *
 * The similarity of two feature vectors of face recognition tasks (or of two persons'
 * features).
 * @{
 */

/** @{ */
/**
 * Similarity of two feature vectors: the sum of the element products in index order, in
 * single precision, clamped to [0, 1] (the cosine for unit vectors). -1.0 for a null
 * vector, a length other than 2048 bytes (512 floats, faces) or 6144 bytes (1536 floats,
 * persons), or a sum that is not a number.
 */
OVRA_API float ovra_cmp_face_feature(const float *a, const float *b, uint32_t len);
OVRA_API float ovra_cmp_person_feature(const float *a, const float *b, uint32_t len);
/** @} */

/** @} */

/** @} */ /* libovra: what an application calls */

/**
 * @defgroup ovra_helpers libovra: image helpers
 *
 * Image operations and the face image quality rating, which the tasks use and an
 * application may use on its own pictures: bilinear and nearest-neighbour resize, crop,
 * padding, box expansion and ovra_iqa. The operations work on memory the caller owns and
 * keep no state between calls. Source and destination images of a resize or of the padding
 * must not overlap. Every result is exact: fast (SIMD) paths give the same bytes as the
 * plain algorithm on every CPU.
 * @{
 */

/**
 * Bilinear resize in 7-bit fixed point. dst's data, stride, width and height are set by the
 * caller; its pixels are written. Positions are source sizes times 128 divided by the
 * destination's (integer division) and every weighting rounds toward minus infinity; the
 * last column and row have no right or lower neighbour and repeat themselves. R, G and B are
 * interpolated, A is set to 255. Equal sizes copy the pixels unchanged, A included; the
 * padding behind the last row's last pixel is neither read nor written.
 * Result: 0, or -1 with "[libovra]Invalid args." logged at level 2 when src or dst is NULL,
 * dst's width or height is outside 1 to 512, or src's width or height is 0 (dst untouched).
 */
OVRA_API int img_resize_bl(const ovra_img *src, const ovra_img *dst);

/**
 * Nearest-neighbour resize: destination pixel (j, i) is source pixel
 * (j * src.width / dst.width, i * src.height / dst.height), all four bytes. Equal sizes copy
 * as img_resize_bl does. Any size; a destination of zero width or height writes nothing.
 * Result: 0, or -1 (nothing logged, dst untouched) when src or dst is NULL, when src is
 * empty but dst is not, or when the column table cannot be allocated.
 */
OVRA_API int img_resize_nn(const ovra_img *src, const ovra_img *dst);

/**
 * Grows src on both sides by ratio_x times its width and ratio_y times its height, then
 * clamps each edge to 0..1. src and dst may be the same record. NULL does nothing.
 */
OVRA_API void bbox_expand(const ovra_bbox *src, ovra_bbox *dst, float ratio_x, float ratio_y);

/**
 * Scales src about its centre by scale, limited so that the box fits the unit square, then
 * shifts it back inside 0..1 keeping its scaled size. src and dst may be the same record.
 * NULL does nothing.
 */
OVRA_API void fas_bbox_expand(const ovra_bbox *src, ovra_bbox *dst, float scale);

/**
 * Makes dst a view of the part of src under box (no copy): the corners are width * xmin,
 * width * xmax, height * ymin and height * ymax truncated toward zero (negative gives 0),
 * cut to 16 bits (sources are at most 65535 pixels each way), and dst keeps src's stride.
 * The view never reaches outside src: corners beyond its width or height are lowered to
 * them, and an inverted box (xmax < xmin or ymax < ymin) gives a view of zero width or
 * height. The view is valid while src's pixels are. NULL does nothing.
 */
OVRA_API void crop_image(const ovra_img *src, ovra_img *dst, const ovra_bbox *box);

/**
 * Fills the canvas dst (all height * stride bytes) with grey 128 and copies src into its
 * top-left corner, row by row.
 * Result: 0, or -1 with "[libovra]invalid input param." logged at level 2 (dst untouched)
 * when a descriptor or its data is NULL, when dst's width, height or stride is below src's
 * (a wider canvas with a smaller stride too), or when src's rows overlap (stride below
 * 4 * width).
 */
OVRA_API int img_padding(const ovra_img *src, const ovra_img *dst);

/**
 * Rates a face picture: converts it to grey, cuts out the part around the landmarks (10
 * pixels beyond the eyes and mouth corners), scales the cut-out to 40 x 40, measures edge
 * strength around the eyes, nose and mouth, and writes sharpness, pose, brightness,
 * symmetry, aspect and overall quality into bytes 5 to 10 of result; the other bytes are
 * left as they are.
 * pixels: R, G, B, A bytes, rows packed (width * 4 bytes apart); landmarks: ten values, x
 * then y of the left eye, right eye, nose tip, left and right mouth corner, in pixels of
 * the picture; angles: yaw then pitch in degrees (roll, after them, is not read).
 * Result: 0 when the six scores were written; 255, with nothing written, when
 *   - pixels, landmarks, angles or result is NULL ("[libovra]Input is NULL!!\n" logged at
 *     level 2);
 *   - the cut-out is empty, because the landmarks lie outside the picture
 *     ("[libovra]Error! InterLinearFast: wrong input!\n" logged at level 2);
 *   - the cut-out is a single pixel, or the eye, nose and mouth regions hold no pixel of the
 *     40 x 40 face (landmarks in an order no face has): there is nothing to measure;
 *   - the working memory cannot be allocated.
 */
OVRA_API uint8_t ovra_iqa(const uint8_t *pixels, uint32_t width, uint32_t height,
                          const uint16_t *landmarks, const float *angles, ovra_fr_score *result);

/** @} */ /* libovra: image helpers */

/**
 * @defgroup ovra_engine libovra: the engine's own
 *
 * What the engine's worker runs: the task ring, the task types' init, deinit, check and run
 * functions, the head pose model the face tasks share, the model registry (network_*) and
 * the NPU network layer (hw_network_*). An application reaches all of it through
 * ovra_proc_task. These are exported for the engine's own tests and for special callers
 * (a tool that drives one network through the NPU layer, say); but for the ring's task_add
 * and task_wait and the task types' checks, they belong to the worker and take no locks, so
 * a caller outside it uses them only while the engine is stopped or idle. The run functions'
 * comments are where each task's work, results and messages are written.
 * @{
 */

/**
 * @defgroup ovra_ring Task ring and task types
 *
 * Tasks travel from the submitting threads to the engine's worker in a ring of four nodes:
 * at most three are outstanding at a time (counting the running one), strictly first in,
 * first out. A task type has a check (on the submitting thread, unlocked, reading the
 * record only), a run function (on the worker, whose result the submitter gets), and an
 * init and deinit of its process-wide state.
 * @{
 */

/** Prepares the ring and the task types selected by task_flags; the worker calls it at
 * start. 0 (also when already prepared), or -1 with nothing left prepared. */
OVRA_API int32_t task_ctx_init(int32_t task_flags);

/** Completes every queued task with -1 (its record's result counts set to 0, as for
 * ovra_proc_task) and wakes its submitter, then releases every task type's state; the worker
 * calls it at stop. Returns 0. */
OVRA_API int32_t task_ctx_deinit(void);

/** 1 when the ring is empty or not prepared, else 0. */
OVRA_API int32_t task_is_empty(void);

/**
 * Checks param with the type's check and queues the task; the worker stores the run
 * function's result through result. Returns the node index 0 to 3, or -1 for a type above
 * 10, a null result or param, an unprepared ring, a type the ring refuses, a record the
 * check rejects, or a full ring (the call never blocks); a record the check accepted that is
 * then refused has its result counts set to 0, as for ovra_proc_task. The submission is tied
 * to the calling thread: call task_wait on the same thread before its next task_add.
 */
OVRA_API int32_t task_add(uint32_t type, int32_t *result, void *param);

/** Waits until the calling thread's task of its last task_add has finished (a wait
 * interrupted by a signal resumes) and returns 0; -1 for an index above 3 or an unprepared
 * ring. A task that was still queued at stop finishes with result -1. */
OVRA_API int32_t task_wait(uint32_t index);

/** Runs the task at the head of the ring, stores its result and wakes its submitter: 0,
 * also for an empty ring, or -1 for an unprepared ring. Worker only. */
OVRA_API int32_t task_process_one(void);

/** @{ */
/** The load and unload task types. The checks refuse a null record and an id above 18;
 * task_load_proc returns 0 with width and height filled when the model is ready, -1
 * otherwise; task_unload_proc returns network_unload's result. */
OVRA_API int32_t task_load_check(const ovra_net_param *param);
OVRA_API int32_t task_load_proc(ovra_net_param *param);
OVRA_API int32_t task_unload_check(const ovra_net_param *param);
OVRA_API int32_t task_unload_proc(ovra_net_param *param);
OVRA_API int32_t task_network_init(void); /**< nothing to prepare: 0 */
OVRA_API void task_network_deinit(void);  /**< nothing to release */
/** @} */

/** @} */

/**
 * @defgroup ovra_od_type Object detection task type
 *
 * The init, deinit, check and run functions of the object detection task: the check runs on the
 * submitting thread inside ovra_proc_task, the others on the engine's worker.
 * @{
 */

/** Allocates the task's output array (room for 50 detections) unless it exists: 0, or -1
 * ("[libovra]malloc od output buffer failed." at level 2). The engine calls it at start when
 * its flags select object detection, face landmarks or face recognition; the first task
 * calls it otherwise. */
OVRA_API int32_t task_od_init(void);

/** Releases the output array, if any. */
OVRA_API void task_od_deinit(void);

/**
 * Checks a record on the submitting thread: 0 when it can be queued, -1 with the reason
 * logged at level 0: "[libovra]invalid param." for a null record, "[libovra]invalid io
 * buffer." for null results, num 0 or a null frame.buf.virt, "[libovra]invalid od input
 * image size." for a frame width or height outside 24 to 1920, a stride below 4 x width or
 * a frame.buf.size below height x stride. The network id and the thumbnail area are
 * checked when the task runs.
 */
OVRA_API int32_t task_od_check(const ovra_od_param *param);

/**
 * Runs the detector on the frame (engine worker only). A frame with exactly the model's
 * input geometry (stride, width, height) is the input itself, read by the NPU in place when
 * it has a physical address (flush it first); any other frame is resized once into the
 * shared NPU input buffer. Of the first min(num, detections) detections, in the model's
 * order, each one whose class maps (see above) becomes a result, until the first score
 * below score_thresh (or one that is not a number) ends the task: a dropped detection still
 * uses one of the num places. A detector gives at most 50 detections.
 *
 * Thumbnails: while thumb_num is below what was asked (and below the detections), a class 2
 * result gets the frame under its clamped box scaled into the next thumbnail by nearest
 * neighbour. The count is also limited to what thumb.buf.size holds, thumb.buf.size /
 * (thumb.stride x thumb.height); a thumb.stride below 4 x thumb.width or a zero width or
 * height means no thumbnails. A result whose clamped box covers no pixel (empty or
 * inverted) is kept without a thumbnail.
 *
 * Result: 0, also without results; -1 for a null record, results or frame.buf.virt
 * ("[libovra]invalid param.", "[libovra]invalid io buffer."), when the output array cannot
 * be allocated ("[libovra]task od init failed."), for a network that is not loaded
 * ("[libovra]get od network %d input desc failed."), when the shared input cannot be had
 * or the frame cannot be resized into it ("[libovra]get od network input info failed.",
 * "[libovra]resize frame failed.", e.g. a model input over 512 pixels), when the forward
 * pass fails ("[libovra]od forward failed.") or a thumbnail cannot be scaled
 * ("[libovra]resize fss thumbnail faliure."). num and thumb_num are 0 after every failure
 * but the last: after a failed thumbnail they count what was written before it, so a caller
 * never finds its capacity there in place of a count.
 */
OVRA_API int32_t task_od_proc(ovra_od_param *param);

/** @} */

/**
 * @defgroup ovra_flm_type Face landmark task type
 *
 * The init, deinit, check and run functions of the face landmark task: the check runs on the
 * submitting thread inside ovra_proc_task, the others on the engine's worker.
 * @{
 */

/** Allocates the landmark output buffer unless it exists and prepares the head pose model:
 * 0, or -1 ("[libovra]malloc flm output buffer failed.", "[libovra]init hp failed." at
 * level 2) with nothing left allocated. */
OVRA_API int32_t task_flm_init(void);

/** Releases the landmark output buffer and the head pose model (shared with the face
 * recognition task): the result of hp_free, 0. */
OVRA_API int32_t task_flm_deinit(void);

/**
 * Checks a record on the submitting thread: 0 when it can be queued, -1 with the reason
 * logged at level 0: "[libovra]invalid param." for a null record, "[libovra]invalid io
 * buffer." for a null bbox or flm, face_num 0, a null in_buf.buf.virt, or an align_buf
 * whose buf.virt is set and whose stride is below 4 x its width, "[libovra]invalid flm input
 * image size." for an in_buf width or height outside 24 to 1920, a stride below 4 x width
 * or a buf.size below height x stride. copy_src and copy_dst are not checked.
 */
OVRA_API int32_t task_flm_check(const ovra_flm_param *param);

/**
 * Runs the task (engine worker only). Per face: the key points are landmarks 96, 97, 54, 76
 * and 82, each coordinate clamped to the crop; yaw is the larger in magnitude of the head
 * pose's turn and the angle network's yaw, pitch likewise from the head pose's nod and the
 * network's pitch (a head pose that cannot be estimated contributes 0 to both), roll is
 * the network's. The aligned image samples the frame by nearest neighbour; samples outside
 * the frame are white (all four bytes 255). When the mouth corners would not land inside
 * the upper 80 % of the aligned image, the face is aligned on its eye-to-mouth diagonals and
 * face centre instead of its eye distance and eye centre.
 *
 * A face is dropped, with its cause logged at level 0, when its box is inverted or not a
 * number, when a network is not loaded, a resize or a forward pass fails, a network gives
 * fewer values than the task reads (2 of the face class network, 196 of the landmark
 * network, 3 of the angle network: "[libovra]FCLS output too short: %u of %u floats.", and
 * likewise "FLM", "FANG"), or its key points cannot be aligned (both eyes on one pixel, or,
 * for a face aligned on its diagonals, an eye on the opposite mouth corner). After the faces, when
 * copy_dst.buf.virt and copy_src.buf.virt are both set, copy_src.buf.size bytes are copied.
 *
 * Result: 0 whatever the number of kept faces (face_num 0 returns at once, without the
 * copy); -1 for a null record ("[libovra]invalid param."), a null bbox, flm or
 * in_buf.buf.virt while face_num is not 0 ("[libovra]invalid io buffer."), or when the
 * task cannot be prepared ("[libovra]task flm init failed."), with face_num 0.
 */
OVRA_API int32_t task_flm_proc(ovra_flm_param *param);

/** @} */

/**
 * @defgroup ovra_fr_type Face recognition task type
 *
 * The init, deinit, check and run functions of the face recognition task: the check runs on the
 * submitting thread inside ovra_proc_task, the others on the engine's worker.
 * @{
 */

/** Prepares the head pose model the task shares with the face landmark task: 0, also when
 * already prepared ("[libovra]task fr ctx already inited." at level 0), or -1 ("[libovra]init
 * hp failed." at level 2). */
OVRA_API int32_t task_fr_init(void);

/** Releases the head pose model, for the face landmark task too; logs "[libovra]task fr ctx
 * already deinited." at level 0 when there is nothing to release. */
OVRA_API void task_fr_deinit(void);

/**
 * Checks a record on the submitting thread: 0 when it can be queued, -1 with the reason
 * logged at level 0:
 *   - "[libovra]invalid param." for a null record;
 *   - "[libovra]invalid fr task type." for a type above 2;
 *   - "[libovra]invalid in_buf/feature_buf address." for a null in_buf.buf.virt or
 *     feature_buf.virt;
 *   - "[libovra]invalid fr input image size." for an in_buf width outside 24 to 1920, a height
 *     outside 24 to 1080, a stride below 4 x width or a buf.size below height x stride;
 *   - kind 2: "[libovra]invalid feature buffer len for fr only task." for a feature_buf.size
 *     below 2048;
 *   - kinds 0 and 1: "[libovra]invalid bbox/socres/face_num." for a null bbox, flm or scores
 *     or a face_num of 0, "[libovra]feature buf too small." for a feature_buf.size below
 *     face_num x 2048.
 * out_bbox, out_flm, aux_buf and face_buf are not checked.
 */
OVRA_API int32_t task_fr_check(const ovra_fr_param *param);

/**
 * Runs the task (engine worker only); the record is checked again as task_fr_check does,
 * with the messages logged under "task_fr_proc".
 *
 * Kind 0: the first loaded detector of networks 0, 2, 4 and 5 runs on the frame, padded at
 * its right or bottom edge with grey (128) to 16:9 when it is not 16:9 already; of its
 * detections of class 2, in its order, the first five are faces, and the face landmark task
 * runs on up to face_num of them; their boxes (converted back from the padded frame) and
 * landmark records go to bbox and flm, and the faces go on as in kind 1.
 *
 * Kinds 0 and 1, per face i of the first five, in order:
 *   - size: a face less than 24 or more than 1920 pixels wide, or less than 24 or more than
 *     1080 pixels high (or whose box is not a number) is dropped without a message;
 *   - with check_angle: a yaw or pitch beyond +-20 degrees, or a back_score above the
 *     front_score, drops the face;
 *   - head pose from the key points in the face's crop (7 % wider than its box): a pose that
 *     cannot be estimated drops the face; with check_angle, so does a nod (+90) outside 60 to
 *     110 degrees or a turn outside -30 to 30 degrees;
 *   - pose scores: pitch_score, yaw_score and roll_score are 100 x (1 - |angle| / 90),
 *     truncated, 0 from 90 degrees on and for an angle that is not a number; angle_score is
 *     the mean of pitch_score and yaw_score;
 *   - face picture (with face_buf.buf.virt): the face's box widened by 20 % on each side and
 *     then grown, within the frame, to the picture's aspect, scaled bilinearly into the
 *     picture, so the face is never distorted. Where the frame is too narrow for that aspect
 *     the region is cut in height instead when it still covers the face's box; otherwise what
 *     the frame cannot fill is zero on both sides (or, for a frame too low, whole rows above
 *     and below), the content centred. With out_bbox and out_flm, the box and the key points
 *     in the picture (points clamped to it; the other fields of out_flm are not written). A
 *     picture of zero size or with a stride below 4 x its width, and content over 512 pixels
 *     either way, drop the face;
 *   - the face is aligned onto g_dst_flm_norm in the recognition network's input (bilinear,
 *     11-bit fixed point; samples without a right or lower neighbour in the frame are white)
 *     and rated by ovra_iqa (bytes 5 to 10 of its scores);
 *   - with check_fas, the anti-spoofing network (10) rates the face: on the aligned face when
 *     its input has the recognition input's width and height, else on the frame under the box
 *     scaled by 2.7 about its centre. Unless its second output exceeds 0.75 (also when it
 *     fails to run) the face is kept with fas_flag 1 and without a feature; a network that is
 *     not loaded, an input that cannot be prepared, or an output of fewer than 2 floats
 *     ("[libovra]FAS output too short: %u of %u floats.") drops the face;
 *   - the recognition network (11) gives the feature, which is divided by its length
 *     (+ 0.000001) and stored at slot i; an output of fewer than 512 floats ("[libovra]FR
 *     output too short: %u of %u floats.") or a length that is zero or not finite (squares
 *     too large to sum in single precision, an element that is not finite: "[libovra]face
 *     feature of length %f cannot be normalised.") stores nothing and drops the face.
 * A face that fails a step is dropped with the cause logged. Kind 2 resizes the frame into
 * the recognition input, unless it has exactly its geometry (then the frame itself is the
 * input, read in place when it has a physical address).
 *
 * Result: 0 whatever the number of kept faces, with model_version set (left as it was when
 * kind 0 finds no face); -1 for a record task_fr_check refuses, "[libovra]unknow fr task
 * type.", "[libovra]task fr init failed.", a model that is not loaded ("[libovra]od model not
 * load.", "[libovra]flm/fr model not load.", "[libovra]fr model not load."), a recognition
 * model whose description (M + ".dsc") was not read ("[libovra]Failed to get desc file for
 * fr model."; face_num and face_mask then still count the kept faces), a padded frame that
 * cannot be made ("[libovra]in_buf malloc failed.", "[libovra]img_padding error."), a failed
 * detection or landmark task, and in kind 2 a failed resize or forward pass or a feature
 * that cannot be had (as above; feature_buf is left as it was). In kinds 0 and 1 every
 * failure but the missing description leaves face_num and face_mask 0.
 */
OVRA_API int32_t task_fr_proc(ovra_fr_param *param);

/** @} */

/**
 * @defgroup ovra_head_pose Head pose
 *
 * The process-wide head pose model that the face landmark and face recognition tasks
 * share: their init functions prepare it through hp_init.
 * @{
 */

/**
 * Prepares the process-wide head pose model (a four-point 3D face and its pseudo-inverse),
 * shared by every task that estimates head pose; one hp_free releases it for all of them.
 * hp_init, hp_free and hp_estimate_head_pose are called from one thread at a time (the
 * engine's worker).
 * Result: 0, also when it already was prepared ("[libovra]hp has been inited." logged at
 * level 0); -1 when it cannot be allocated.
 */
OVRA_API int hp_init(void);

/** Releases the head pose model; estimates fail until hp_init runs again. Result: 0. */
OVRA_API int hp_free(void);

/**
 * Estimates the head pose from five key points (ten values: x then y of the left eye, right
 * eye, nose tip, left and right mouth corner, image y pointing down) under an affine camera.
 * out receives three angles in degrees: nod + 90 (90 for a frontal face), turn, and tilt in
 * the image plane. width, the width of the points' image, must be non-zero and is not used
 * otherwise.
 * Result: 0; -1 with out untouched when points or out is NULL, width is 0, the model is not
 * prepared, or the key points are degenerate (they give no image x or no image y direction,
 * such as five identical points), so that out never receives angles that are not numbers.
 * Not reentrant: the model holds the estimate's scratch rows.
 */
OVRA_API int hp_estimate_head_pose(const uint16_t *points, uint32_t width, float *out);

/** @} */

/**
 * @defgroup ovra_registry Model registry: descriptions and class maps
 *
 * The network_* and hw_network_* operations belong to the engine's worker thread: task run
 * functions call them. An application may call them itself only while the engine is
 * stopped or idle (no task submitted and not yet returned), since they take no locks.
 * @{
 */

/**
 * The model file of a network id, or null for an id without one (1 to 3, 5, 6, 12 to 18,
 * above 18) and when the model directory is so long that the model file with its longest
 * companion (".dsc_check") would not fit in 127 characters: paths are never cut short. The
 * text belongs to the calling thread and stays valid until that thread asks again for the
 * same id.
 */
OVRA_API const char *hw_network_model_path(uint32_t id);

/**
 * 0 when the network's model file and its description may be used: M + "_check" holds a
 * nonzero integer, and either neither M + ".dsc" nor M + ".dsc_check" exists or both do and
 * the latter holds a nonzero integer. -1 otherwise, also for an id above 18 or without a
 * model file; the cause is logged.
 */
OVRA_API int32_t network_check(uint32_t id);

#define OVRA_NET_TYPE_UNKNOWN 0 /**< no "type", or one of none of the prefixes below */
#define OVRA_NET_TYPE_SSD 1     /**< "type" begins with "SSD" */
#define OVRA_NET_TYPE_YOLOV2 2  /**< "type" begins with "YOLOV2" */
#define OVRA_NET_TYPE_YOLOV3 3  /**< "type" begins with "YOLOV3" */

/** The description of a network, read from M + ".dsc" at its first load in an engine run;
 * all zero while none was read. */
typedef struct ovra_net_desc {
    uint16_t input_width;  /**< "input_width"; nonzero marks the record as read */
    uint16_t input_height; /**< "input_height" */
    uint8_t version;       /**< "version", 0 when missing */
    int32_t type;          /**< OVRA_NET_TYPE_* */
    uint8_t (*cls_map)[2]; /**< cls_num pairs (model label, engine class id 0 to 5), or null */
    uint32_t cls_num;      /**< 1 to 6 pairs, 0 without a map */
    void *spec;            /**< platform part of the description; always null here */
} ovra_net_desc;

/** Clears the registry and starts the NPU layer: 0, or -1 when the NPU layer cannot start
 * (a present model file that fails its checks or cannot be read, no NPU device). */
OVRA_API int32_t network_ctx_init(void);

/** Frees every class map, clears the registry and tears the NPU layer down (every model
 * unloaded, the device destroyed). Returns the NPU layer's result. */
OVRA_API int32_t network_ctx_deinit(void);

/**
 * Checks the network's files, reads its description on the first load of the engine run
 * (later changes of the file take effect after a restart), and binds the model to the NPU.
 * Returns 0 when the model is ready, -1 when its checks fail or the NPU cannot take it. A
 * description that cannot be read or is inconsistent leaves the record empty and is only
 * logged: the model is loaded all the same. "class_labels" and "class_ids" must both hold
 * integers (a label written 1.0 is refused like an id written 1.0).
 */
OVRA_API int32_t network_load(uint32_t id);

/** Marks a loaded network for unloading (it is released at the next load of a network that
 * is not loaded, or at stop). 0, or -1 for an id above 18 or a stopped NPU layer. */
OVRA_API int32_t network_unload(uint32_t id);

/** The network's description record while it is loaded or marked, else null (also for an
 * id above 18). The record may be all zero; it stays valid until the engine stops. */
OVRA_API ovra_net_desc *network_get_desc(uint32_t id);

/** @{ */
/** As hw_network_forward, hw_network_get_input, hw_network_get_input_desc and
 * hw_network_get_load_status. */
OVRA_API int32_t network_forward(uint32_t id, const ovra_buffer *in, ovra_buffer *out);
OVRA_API int32_t network_get_input(uint32_t id, ovra_buffer *buf);
OVRA_API int32_t network_get_input_desc(uint32_t id, ovra_input_desc *desc);
OVRA_API int32_t network_get_load_status(uint32_t id);
/** @} */

/** @} */

/**
 * @defgroup ovra_npu NPU network layer
 *
 * One NPU device per process, one channel per loaded network, one shared input buffer of
 * NPU memory that grows to the largest input needed and exists while a network is loaded.
 * Networks 0, 1, 2, 4 and 5 are detectors: their outputs are converted to detections of six
 * floats (xmin, ymin, xmax, ymax, score, model class index + 1); every other network's first
 * output tensor is copied out as plain floats without the NPU's row padding.
 * @{
 */

#define OVRA_NET_STATUS_NONE 0        /**< not loaded */
#define OVRA_NET_STATUS_LOADED 1      /**< loaded, can run */
#define OVRA_NET_STATUS_MARK_UNLOAD 2 /**< marked for unloading: keeps its channel, cannot run */

/** The platform's output tensors of a loaded network (opaque here). */
typedef struct ovra_npu_tensors ovra_npu_tensors;

/** The JSON reader's parsed object. */
struct json_object;

/** Starts the layer: checks every present model file, creates the NPU device for the largest
 * variable buffer of those models. 0 (also when already started) or -1. */
OVRA_API int32_t hw_network_ctx_init(void);

/** Unloads every network and destroys the device: the device's result, -1 when the layer was
 * not started. */
OVRA_API int32_t hw_network_ctx_deinit(void);

/** Binds the network's model to a new channel, revives a marked one, or does nothing for a
 * loaded one; a new channel first releases every marked network. 0, or -1 for a stopped
 * layer, an id above 18 or without a model file, or a model the NPU refuses. */
OVRA_API int32_t hw_network_load(uint32_t id);

/** Marks a loaded network (status 1 becomes 2, other statuses stay): 0, or -1 for an id
 * above 18 or a stopped layer. */
OVRA_API int32_t hw_network_mark_unload(uint32_t id);

/** Releases the network's channel if it has one; releases the shared input buffer when no
 * network is left loaded. 0, or -1 for an id above 18 or a stopped layer. */
OVRA_API int32_t hw_network_unload(uint32_t id);

/** OVRA_NET_STATUS_*; OVRA_NET_STATUS_NONE for an id above 18. */
OVRA_API int32_t hw_network_get_load_status(uint32_t id);

/** The input geometry of a loaded network (status 1): 0, or -1 for a stopped layer, an id
 * above 18, a null desc or a network that is not loaded. */
OVRA_API int32_t hw_network_get_input_desc(uint32_t id, ovra_input_desc *desc);

/**
 * Fills buf with the shared input buffer (mapped cached) and with size = the network's
 * input size in bytes, growing the buffer first when it is smaller. Write the input, flush
 * it with ovra_flush_cache over buf->size bytes, then pass buf to the forward pass. Returns
 * 0, or -1 for a stopped layer, an id above 18, a null buf, a network that is not loaded or
 * when the larger buffer cannot be allocated (there is no shared buffer then; the next
 * request tries again).
 */
OVRA_API int32_t hw_network_get_input(uint32_t id, ovra_buffer *buf);

/**
 * Runs a loaded network (status 1) on the input and converts its outputs into out.
 * An input with a physical address is read by the NPU in place (flushed by the caller);
 * one without is copied into the shared input buffer and flushed first. in->size must be
 * at least the network's input size and out->size at least 4 times the product of the
 * first four dimensions of its first output tensor. On return out->size holds the bytes
 * written: 24 per detection (at most out->size / 24 detections and no more than the model's
 * box tensor has rows; a count that is negative or not a number gives none), or the floats
 * of the first output tensor (at most out->size / 4). Returns 0, or -1 for bad arguments, a
 * stopped layer, a network that is not loaded, buffers that are too small or a failed
 * invoke (out is then unchanged and the network stays loaded).
 */
OVRA_API int32_t hw_network_forward(uint32_t id, const ovra_buffer *in, ovra_buffer *out);

/** The conversion step of hw_network_forward over the network's output tensors: 0, or -1
 * for a null tensors, out or out->virt, an id above 18 or a network without a channel, and a
 * detector whose model does not give the four tensors of a detection stage. */
OVRA_API int32_t hw_network_post_process(uint32_t id, const ovra_npu_tensors *tensors,
                                         ovra_buffer *out);

/** Platform keys of a description: 0, this platform has none. */
OVRA_API int32_t hw_network_init_spec_desc(struct json_object *desc_obj, ovra_net_desc *desc);

/** Releases the platform part of a description: nothing to release here. */
OVRA_API void hw_network_deinit_spec_desc(ovra_net_desc *desc);

/** @} */

/** @} */ /* libovra: the engine's own */

OVRA_END_DECLS

#endif /* OVRA_H */

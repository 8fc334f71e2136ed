"""An independent numpy implementation of CAM++ straight from the state
dict: batch norms as they are, convolutions by explicit sums."""
import numpy as np

EPS = 1e-5


def bn(w, p, x, axis=1):
    shape = [1] * x.ndim
    shape[axis] = -1
    y = (x - w[p + ".running_mean"].reshape(shape)) / np.sqrt(w[p + ".running_var"].reshape(shape) + EPS)
    if p + ".weight" in w:
        y = y * w[p + ".weight"].reshape(shape) + w[p + ".bias"].reshape(shape)
    return y


def conv1d(x, weight, bias=None, stride=1, pad=0, dilation=1):
    n, c, t = x.shape
    o, _, k = weight.shape
    xp = np.pad(x, ((0, 0), (0, 0), (pad, pad)))
    out_t = (t + 2 * pad - dilation * (k - 1) - 1) // stride + 1
    y = np.zeros((n, o, out_t))
    for j in range(k):
        taps = xp[:, :, j * dilation: j * dilation + stride * (out_t - 1) + 1: stride]
        y += np.einsum("oc,nct->not", weight[:, :, j], taps)
    if bias is not None:
        y += bias[None, :, None]
    return y


def conv2d(x, weight, stride=(1, 1), pad=1):
    n, c, h, t = x.shape
    o, _, kh, kw = weight.shape
    xp = np.pad(x, ((0, 0), (0, 0), (pad, pad), (pad, pad)))
    oh = (h + 2 * pad - kh) // stride[0] + 1
    ot = (t + 2 * pad - kw) // stride[1] + 1
    y = np.zeros((n, o, oh, ot))
    for i in range(kh):
        for j in range(kw):
            taps = xp[:, :, i: i + stride[0] * (oh - 1) + 1: stride[0],
                      j: j + stride[1] * (ot - 1) + 1: stride[1]]
            y += np.einsum("oc,ncht->noht", weight[:, :, i, j], taps)
    return y


relu = lambda v: np.maximum(v, 0)


def forward(w, feats):
    w = {k: v.astype(np.float64) for k, v in w.items()}
    x = feats.astype(np.float64).transpose(0, 2, 1)[:, None]
    x = relu(bn(w, "head.bn1", conv2d(x, w["head.conv1.weight"])))
    for layer in ("layer1", "layer2"):
        for i, stride in ((0, 2), (1, 1)):
            p = f"head.{layer}.{i}"
            y = relu(bn(w, p + ".bn1", conv2d(x, w[p + ".conv1.weight"], (stride, 1))))
            y = bn(w, p + ".bn2", conv2d(y, w[p + ".conv2.weight"]))
            if p + ".shortcut.0.weight" in w:
                s = bn(w, p + ".shortcut.1", conv2d(x, w[p + ".shortcut.0.weight"], (stride, 1), 0))
            else:
                s = x
            x = relu(y + s)
    x = relu(bn(w, "head.bn2", conv2d(x, w["head.conv2.weight"], (2, 1))))
    n, c, f, t = x.shape
    x = x.reshape(n, c * f, t)
    x = relu(bn(w, "xvector.tdnn.nonlinear.batchnorm", conv1d(x, w["xvector.tdnn.linear.weight"], stride=2, pad=2)))
    for b, (layers, d) in enumerate(((12, 1), (24, 2), (16, 2)), 1):
        for i in range(1, layers + 1):
            p = f"xvector.block{b}.tdnnd{i}"
            h = conv1d(relu(bn(w, p + ".nonlinear1.batchnorm", x)), w[p + ".linear1.weight"])
            h = relu(bn(w, p + ".nonlinear2.batchnorm", h))
            q = p + ".cam_layer"
            y = conv1d(h, w[q + ".linear_local.weight"], pad=d, dilation=d)
            t = h.shape[2]
            seg = np.zeros_like(h)
            for s in range(0, t, 100):
                seg[:, :, s:s + 100] = h[:, :, s:s + 100].mean(axis=2, keepdims=True)
            ctx = h.mean(axis=2, keepdims=True) + seg
            ctx = relu(conv1d(ctx, w[q + ".linear1.weight"], w[q + ".linear1.bias"]))
            m = 1 / (1 + np.exp(-conv1d(ctx, w[q + ".linear2.weight"], w[q + ".linear2.bias"])))
            x = np.concatenate([x, y * m], axis=1)
        p = f"xvector.transit{b}"
        x = conv1d(relu(bn(w, p + ".nonlinear.batchnorm", x)), w[p + ".linear.weight"])
    x = relu(bn(w, "xvector.out_nonlinear.batchnorm", x))
    stats = np.concatenate([x.mean(axis=2), x.std(axis=2, ddof=1)], axis=1)
    y = stats @ w["xvector.dense.linear.weight"][:, :, 0].T
    return bn(w, "xvector.dense.nonlinear.batchnorm", y)

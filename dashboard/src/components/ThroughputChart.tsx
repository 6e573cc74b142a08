import { useEffect, useRef } from 'react';
import uPlot from 'uplot';
import type { HistoryPoint } from '../events';
import { parseTime } from '../format';

export function ThroughputChart({ history, upLabel, downLabel }: { history: HistoryPoint[]; upLabel: string; downLabel: string }) {
  const host = useRef<HTMLDivElement>(null);
  const plot = useRef<uPlot | null>(null);

  const data = (): uPlot.AlignedData => [
    history.map((p, i) => (parseTime(p.ts)?.getTime() ?? i * 5000) / 1000),
    history.map((p) => p.up / 1024),
    history.map((p) => p.down / 1024),
  ];

  useEffect(() => {
    if (!host.current) return;
    const p = new uPlot(
      {
        width: host.current.clientWidth || 600,
        height: 200,
        legend: { show: true },
        axes: [{ stroke: '#94a3b8', grid: { stroke: '#1e293b' } }, { stroke: '#94a3b8', grid: { stroke: '#1e293b' }, label: 'KB/s' }],
        series: [
          {},
          { label: upLabel, stroke: '#06b6d4', width: 2 },
          { label: downLabel, stroke: '#8b5cf6', width: 2 },
        ],
      },
      data(),
      host.current,
    );
    plot.current = p;
    const onResize = () => host.current && p.setSize({ width: host.current.clientWidth || 600, height: 200 });
    window.addEventListener('resize', onResize);
    return () => {
      window.removeEventListener('resize', onResize);
      p.destroy();
      plot.current = null;
    };
  }, [upLabel, downLabel]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    plot.current?.setData(data());
  }, [history]); // eslint-disable-line react-hooks/exhaustive-deps

  return <div ref={host} className="chart" data-testid="throughput-chart" data-points={history.length} />;
}

-- The sim's table, made on the primary as the superuser in talmeraweb (the
-- replicas get it by streaming); its rows come from bench/load.d/seed.sql.
\set ON_ERROR_STOP 1
create table articles (
  id bigint primary key,
  title text not null,
  content text not null,
  slug text not null,
  original_url text not null,
  source_id bigint not null,
  created_at timestamptz not null
);
grant select on articles to talmera;
